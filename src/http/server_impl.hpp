#pragma once

// The listener's state shared with its connections: the event loops and their acceptors, the
// handler, the options and diagnostics, and the sets of open connections that shutdown drains
// or cuts. Internal to the server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server.hpp"

namespace tessary::http {

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  /// `shared` says whether an executor may be run by several threads (connections then get a
  /// strand each); one loop per thread needs none.
  Impl(std::vector<asio::any_io_executor> executors,
       bool shared,
       Handler h,
       log::Logger* diagnostics,
       ServerOptions o);

  /// The executor for a connection accepted on loop `loop`.
  [[nodiscard]] asio::any_io_executor connectionExecutor(std::size_t loop) const;
  log::Logger& diag() { return *diagnostics; }

  /// Registers a new connection; false once shutdown began.
  bool add(const std::shared_ptr<Connection>& c);
  void remove(const std::shared_ptr<Connection>& c);
  /// A hijacked connection is no longer drained, only cut at the end of shutdown.
  void toTunnels(const std::shared_ptr<Connection>& c);
  [[nodiscard]] std::size_t draining() const;
  [[nodiscard]] std::size_t open() const;

  /// A loop's kept-alive connections waiting for their next request with a read buffer. Reading
  /// with a buffer costs nothing extra while requests keep coming; once a connection has waited
  /// a whole period, it is told to give its buffer back and wait without one (which costs the
  /// reactor one more system call, once). Touched only by the loop's own thread.
  struct IdleReaders {
    static constexpr std::chrono::seconds kPeriod{1};
    explicit IdleReaders(const asio::any_io_executor& ex) : timer(ex) {}
    std::vector<Connection*> conns;
    std::uint64_t tick = 0;  // periods passed
    bool armed = false;
    asio::steady_timer timer;
  };

  struct Loop {
    asio::any_io_executor executor;
    asio::ip::tcp::acceptor acceptor;  // closed when another loop's acceptor hands sockets out
    IdleReaders idle{executor};
  };

  std::vector<std::unique_ptr<Loop>> loops;
  bool shared_executors;
  Handler handler;
  ServerOptions options;
  std::unique_ptr<log::Logger> own_diagnostics;
  log::Logger* diagnostics = nullptr;
  unsigned short port = 0;

  mutable std::mutex mu;
  std::unordered_set<std::shared_ptr<Connection>> conns;    // serving HTTP: drained at shutdown
  std::unordered_set<std::shared_ptr<Connection>> tunnels;  // hijacked: cut at shutdown
  bool shutting_down = false;
  std::chrono::steady_clock::time_point last_trim{};
  std::atomic<std::size_t> accepting{0};  // accept loops running
};

}  // namespace tessary::http

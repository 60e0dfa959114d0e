#pragma once

// The listener's state shared with its connections: the event loops and their acceptors, the
// handler, the options and diagnostics, and the sets of open connections that shutdown drains
// or cuts. Internal to the server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server.hpp"
#include "http/sweep.hpp"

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
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// The executor for a connection accepted on loop `loop`.
  [[nodiscard]] asio::any_io_executor connectionExecutor(std::size_t loop) const;
  /// The loop the next connection accepted by the one acceptor goes to (AcceptMode::Fill or
  /// RoundRobin). On the accepting loop.
  [[nodiscard]] std::size_t pick() const;
  /// Where a kept-alive connection between requests on loop `from` should move, if anywhere.
  /// On `from`'s thread.
  [[nodiscard]] std::optional<std::size_t> moveFrom(std::size_t from);
  /// Measures the loops' load, then again every balance period while connections are open. On
  /// the first loop.
  void measure();
  /// Plans this period's moves that gather cheap requests (GatherMoves). On the first loop.
  void gather();
  /// Starts serving `socket` on `loop`, whose count already includes it; on that loop's thread.
  /// `kept_alive`: a connection moved between requests, which waits for its next one.
  static void startConnection(const std::shared_ptr<Impl>& impl,
                              asio::ip::tcp::socket socket,
                              std::size_t loop,
                              bool kept_alive);
  log::Logger& diag() { return *diagnostics; }

  /// Room for one more connection under ServerOptions::max_connections: below it (Free); past
  /// it while a kept-alive connection waits for its next request that makeRoom may close
  /// (Shed); or none, and new connections wait in the backlog (Full).
  enum class Room { Free, Shed, Full };
  [[nodiscard]] Room room() const;
  /// Closes the kept-alive connection that has waited longest, on its own loop, for one taken
  /// past the limit.
  void makeRoom();
  /// Hands the allocator's free memory back to the system, at most once a second.
  void trimMemory();
  /// After a burst, once the loop that calls it has been calm a while: every loop frees what
  /// the burst left in its thread's pools (ReleaseThreadPools), then the allocator's free memory
  /// goes back to the system. One round at a time; for loops with a thread each.
  static void releaseAfterBurst(const std::shared_ptr<Impl>& impl);

  /// Registers a new connection; false once shutdown began.
  bool add(const std::shared_ptr<Connection>& c);
  void remove(const std::shared_ptr<Connection>& c);
  /// A hijacked connection is no longer drained, only cut at the end of shutdown.
  void toTunnels(const std::shared_ptr<Connection>& c);
  [[nodiscard]] std::size_t draining() const;
  [[nodiscard]] std::size_t open() const;

  static constexpr std::size_t kNowhere = SIZE_MAX;

  struct Loop {
    asio::any_io_executor executor;
    asio::ip::tcp::acceptor acceptor;  // closed when another loop's acceptor hands sockets out
    // Kept-alive connections waiting for their next request with a read buffer. Reading with
    // a buffer costs nothing extra while requests keep coming; once a connection has waited a
    // whole period, it gives its buffer back and waits without one (which costs the reactor
    // one more system call, once).
    Sweep idle{executor, std::chrono::seconds(1)};
    // Handlers waiting without a watcher on their client. A handler that answers within the
    // period (nearly every proxied answer and page) never costs one, whose wait is a system
    // call of its own; one still waiting after a whole period starts watching. With a period
    // of 5 ms the loops' timers alone cost /healthz on all cores 5 % of its rate.
    Sweep watch{executor, std::chrono::milliseconds(50)};
    // Connections waiting on their clients, timed (ServerOptions::keepalive_timeout,
    // body_timeout, send_timeout) and, for the kept-alive ones, closed oldest first to make
    // room under max_connections. Its period is a fraction of the shortest timeout.
    ClientWaits waits{executor, std::chrono::seconds(1)};
    // Connections on this loop, counted when handed to it and until they go.
    std::atomic<std::size_t> live{0};
    // How much of the last balance period the loop's thread ran or waited to run, per mille.
    std::atomic<unsigned> load{0};
    // Whether a busy loop's connections may move: its requests are dear enough, or its own
    // work fills a CPU (see ServerOptions::cheap_request).
    std::atomic<bool> sheds{true};
    // Whether connections may be gathered from or onto it (LoopShare::gathers); the
    // balancer's only.
    bool gathers = false;
    // Where one of its connections is to go this period to gather cheap requests (see
    // ServerOptions::gather); kNowhere when none is.
    std::atomic<std::size_t> gather_to{kNowhere};
    // Requests served on the loop so far; written by its own thread only.
    std::atomic<std::uint64_t> served{0};
    // Kept-alive connections moved to another loop so far; written by its own thread only.
    std::atomic<std::uint64_t> moves{0};
    // Where that is read, once the loop's first connection has started there: the thread's
    // scheduler statistics (time on a CPU and time waiting for one), or where the kernel keeps
    // none, its CPU clock (time on a CPU only: a loop starved of CPU looks less busy).
    std::atomic<bool> has_clock{false};
    int schedstat = -1;
    clockid_t clock{};
    std::int64_t last_busy_ns = -1;              // for the balancer only
    std::int64_t last_run_ns = -1;
    std::uint64_t last_served = 0;
    std::uint64_t moved_out = ~std::uint64_t{0};  // the last period a connection left it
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
  std::size_t cut_at_shutdown = 0;  // under mu: requests still running at the deadline
  std::chrono::steady_clock::time_point last_trim{};
  // Kept-alive connections asked to close to make room (makeRoom), not yet closed.
  std::atomic<std::size_t> shedding{0};
  // Loops yet to free their pools in the round of releaseAfterBurst under way; 0 when none is.
  std::atomic<std::size_t> releasing{0};
  // The allocator's trim runs on a thread of its own, one at a time (trimMemory).
  std::atomic<bool> trimming{false};
  std::mutex trim_mu;
  std::thread trimmer;
  std::atomic<std::size_t> accepting{0};  // accept loops running

  // The balancer (see ServerOptions::balance_period), on the first loop.
  bool balancing = false;  // under mu
  std::atomic<std::uint64_t> period{0};
  // Connections handed out by the one acceptor (RoundRobin's turn); only that acceptor's
  // thread counts, atomic so that no other can race it.
  std::atomic<std::size_t> next_loop{0};
  std::chrono::steady_clock::time_point last_measure{};
  std::unique_ptr<asio::steady_timer> balance_timer;
};

/// Frees what this thread's pools of requests' memory keep beyond a few blocks each, and starts
/// its loop's count of requests at once afresh (see Server::Impl::releaseAfterBurst).
void ReleaseThreadPools();

/// Whether a busy loop may hand connections on, from one balance period: its thread ran
/// `ran_ns` of `wall_ns` and served `requests` (see ServerOptions::cheap_request).
bool ShedsConnections(std::int64_t ran_ns,
                      std::int64_t wall_ns,
                      std::uint64_t requests,
                      const ServerOptions& options);

/// One loop in one balance period, as GatherMoves sees it.
struct LoopShare {
  unsigned load = 0;  // per mille of a CPU, run or waiting to run
  std::size_t live = 0;
  // Its requests cost its thread under ServerOptions::cheap_request each, and its load held
  // steady over the last period: a loop connections may be gathered from or onto.
  bool gathers = false;
};

/// For each loop, the loop one of its kept-alive connections moves to this period so that cheap
/// requests gather on fewer loops, or Server::Impl::kNowhere (see ServerOptions::gather). The
/// lighter loops give to the busiest that stay under the mark; a loop gives or takes, not both,
/// and `loops` is left with the loads and counts the moves are expected to make.
std::vector<std::size_t> GatherMoves(std::vector<LoopShare>& loops, const ServerOptions& options);

}  // namespace tessary::http

#pragma once

// A TCP relay in front of the test MariaDB, on a thread of its own, for tests that take the
// database away from a server under test without disturbing the others that share it.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessary::testsupport {

/// Relays connections from a port of its own on 127.0.0.1 to `target_port` there. Frozen, it
/// keeps every connection open but passes nothing on, like a database that stopped answering;
/// shut, its port is closed (connections are refused) and its connections are dropped, like a
/// database that went away.
class Relay {
 public:
  explicit Relay(int target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] int Port() const;
  void Freeze();
  void Shut();

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept();
  static boost::asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from,
                                            std::shared_ptr<tcp::socket> to,
                                            std::atomic<bool>* frozen);

  int target_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // used on the relay's thread only
  std::thread thread_;
};

}  // namespace tessary::testsupport

#pragma once

// An in-process server on 127.0.0.1:0 with its own io_context and threads, for tests that talk
// real HTTP to a router.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace tessary::testhttp {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}, int threads = 2)
      : server_(io_.get_executor(), std::move(handler), options) {
    auto listened = server_.Listen("127.0.0.1:0");
    if (!listened)
      throw std::runtime_error(listened.error().Message());
    boost::asio::co_spawn(io_, server_.Serve(), boost::asio::detached);
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    if (!shut_down_)
      (void)Shutdown(std::chrono::seconds(5));
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  [[nodiscard]] int Port() const { return server_.Port(); }
  http::Server& Server() { return server_; }
  boost::asio::io_context& IO() { return io_; }

  /// Runs the server's graceful shutdown and returns its result.
  Result<void> Shutdown(std::chrono::steady_clock::duration deadline) {
    shut_down_ = true;
    auto f = boost::asio::co_spawn(io_, server_.Shutdown(deadline), boost::asio::use_future);
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  http::Server server_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

}  // namespace tessary::testhttp

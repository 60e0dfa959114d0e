// A bare server for measuring the HTTP layer itself: N event loops (one thread each) answering
// every request with "ok". On SIGINT/SIGTERM it prints, per loop, the requests it answered and,
// with "peers", the connections it served, then exits. Peers are only kept when asked: their
// set would otherwise count in the server's memory per connection and stay after they close.
//   loop_server PORT LOOPS reuseport|roundrobin [peers]

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.hpp"
#include "log/logger.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessary;

struct alignas(64) LoopCount {
  std::atomic<std::uint64_t> requests{0};
  std::mutex mu;
  std::set<std::string> peers;
};

std::array<LoopCount, 256> g_counts;
thread_local std::size_t t_loop = 0;
bool g_peers = false;

asio::awaitable<Result<void>> ok(http::Context& ctx) {
  auto& c = g_counts[t_loop];
  c.requests.fetch_add(1, std::memory_order_relaxed);
  if (g_peers) {
    std::lock_guard lock(c.mu);
    c.peers.emplace(ctx.RemoteAddr());
  }
  ctx.Response().Header().set(http::bhttp::field::content_type, "text/plain");
  co_return co_await ctx.Response().Write("ok");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "peers")) {
    std::fprintf(stderr, "usage: loop_server PORT LOOPS reuseport|roundrobin [peers]\n");
    return 2;
  }
  g_peers = argc == 5;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string port = argv[1];
  const std::size_t loops = std::strtoul(argv[2], nullptr, 10);
  http::ServerOptions options;
  options.accept = std::string(argv[3]) == "roundrobin" ? http::AcceptMode::RoundRobin
                                                        : http::AcceptMode::ReusePort;
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < loops; ++i) {
    io.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(io.back()->get_executor());
  }
  log::Logger logger;
  http::Server server(executors, ok, logger, options);
  if (auto r = server.Listen("127.0.0.1:" + port); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  asio::signal_set signals(*io[0], SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(*io[0], server.Shutdown(std::chrono::seconds(1)), asio::detached);
  });
  asio::co_spawn(*io[0], server.Serve(), [&](std::exception_ptr, Result<void>) {
    for (auto& ctx : io)
      ctx->stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops; ++i) {
    threads.emplace_back([&, i] {
      t_loop = i;
      auto guard = asio::make_work_guard(*io[i]);
      io[i]->run();
    });
  }
  for (auto& t : threads)
    t.join();
  for (std::size_t i = 0; i < loops; ++i) {
    if (g_peers)
      std::printf("loop %zu: %zu connections, %llu requests\n", i, g_counts[i].peers.size(),
                  static_cast<unsigned long long>(g_counts[i].requests.load()));
    else
      std::printf("loop %zu: %llu requests\n", i,
                  static_cast<unsigned long long>(g_counts[i].requests.load()));
  }
  return 0;
}

// A proxy-only server for load runs: the in-process HTTP server with the request-id and recovery
// stages in front of the pass-through, forwarding everything to one target.
//
//   proxy_bench_server LISTEN_ADDR TARGET_URL [THREADS]
//
// TARGET_URL "-" answers every request with 512 bytes itself, measuring the server alone.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "app/dispatch.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "middleware/http.hpp"
#include "proxy/proxy.hpp"

namespace asio = boost::asio;
using namespace tessary;

namespace {

asio::awaitable<Result<void>> answerItself(http::Context& c) {
  static const std::string kBody(512, 's');
  c.Response().Header().set(boost::beast::http::field::content_length, "512");
  co_return co_await c.Response().Write(kBody);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR TARGET_URL [THREADS]\n", argv[0]);
    return 2;
  }
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                              : std::max(1u, std::thread::hardware_concurrency());
  // Per-request log lines would measure the terminal, not the proxy.
  log::Logger quiet([](std::string_view) {});
  log::Logger::SetDefault(&quiet);

  auto handler = proxy::New(std::string_view(argv[2]) == "-" ? "http://127.0.0.1:9" : argv[2]);
  if (!handler) {
    std::fprintf(stderr, "create reverse proxy: %s\n", handler.error().Message().c_str());
    return 1;
  }
  asio::io_context io(static_cast<int>(threads));
  {
    http::Handler chain =
        std::string_view(argv[2]) == "-" ? http::Handler(answerItself) : app::PassThrough(*handler);
    chain = middleware::Recover(quiet)(std::move(chain));
    chain = middleware::RequestID(std::move(chain));
    http::Server server(io.get_executor(), chain);
    if (auto r = server.Listen(argv[1]); !r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      asio::co_spawn(io, server.Shutdown(std::chrono::seconds(2)), [](std::exception_ptr, auto) {});
    });
    auto serving = asio::co_spawn(io, server.Serve(), asio::use_future);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
      pool.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& t : pool) {
      t.join();
    }
  }
  handler->reset();
  return 0;
}

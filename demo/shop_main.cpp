// tessary-demo-shop: the demo's stand-in for the PrestaShop application.
//   tessary-demo-shop ADDRESS:PORT [FRONT_URL]
// Serves until SIGINT or SIGTERM; prints one line once it listens.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "demo/standin.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: tessary-demo-shop ADDRESS:PORT [FRONT_URL]\n", stderr);
    return 2;
  }
  const std::string_view listen = argv[1];
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    std::fputs("tessary-demo-shop: ADDRESS:PORT expected\n", stderr);
    return 2;
  }
  try {
    const std::string host(listen.substr(0, colon));
    const auto port = static_cast<unsigned short>(std::stoi(std::string(listen.substr(colon + 1))));
    tessary::demo::StandIn shop(tessary::demo::Build(), argc == 3 ? argv[2] : "", host, port);

    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    signals.async_wait([&shop](const boost::system::error_code&, int) { shop.Stop(); });
    std::thread watcher([&signals_io] { signals_io.run(); });

    std::printf("demo shop listening on http://%s:%u\n", host.c_str(), shop.Port());
    std::fflush(stdout);
    shop.Run();
    signals.cancel();
    watcher.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-demo-shop: %s\n", e.what());
    return 1;
  }
  return 0;
}

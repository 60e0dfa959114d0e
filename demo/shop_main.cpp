// tessary-demo-shop: the demo's stand-in for the PrestaShop application.
//   tessary-demo-shop ADDRESS:PORT [FRONT_URL]
// Serves until SIGINT or SIGTERM; prints one line once it listens.

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/text.hpp"
#include "demo/standin.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: tessary-demo-shop ADDRESS:PORT [FRONT_URL]\n", stderr);
    return 2;
  }
  const auto listen = tessary::text::SplitHostPort(argv[1]);
  const auto port = listen ? tessary::text::ParseUint64(listen->port) : std::nullopt;
  if (!port || *port > 65535) {
    std::fputs("tessary-demo-shop: ADDRESS:PORT expected\n", stderr);
    return 2;
  }
  try {
    const std::string host(listen->host);
    tessary::demo::StandIn shop(tessary::demo::Build(),
                                argc == 3 ? argv[2] : "",
                                host,
                                static_cast<unsigned short>(*port));

    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    // Stop only posts work to the shop's own io_context, so it can be called from the watcher
    // thread.
    signals.async_wait([&shop](const boost::system::error_code&, int) { shop.Stop(); });
    std::thread watcher([&signals_io] { signals_io.run(); });

    std::printf("demo shop listening on http://%s:%u\n", host.c_str(), shop.Port());
    // Output to a pipe is buffered, so without the flush a waiting parent process would not see
    // the line while Run blocks.
    std::fflush(stdout);
    shop.Run();
    // Ends a wait that is still pending, so that the watcher runs out of work and can be joined.
    signals.cancel();
    watcher.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-demo-shop: %s\n", e.what());
    return 1;
  }
  return 0;
}

/*
 * Runs the route explanation from the command line. Arguments are parsed before the settings are
 * loaded, so a usage mistake gives status 2 whatever the configuration holds. The work itself is a
 * coroutine, driven to its end on a local event loop, and its texts and status are written out
 * afterwards.
 */
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "app/route_explain.hpp"

namespace tessary::app {

namespace {

constexpr const char* kUsage =
    "usage: tessary route explain [--product-rule R] [--category-rule R] PATH...\n";

}  // namespace

int RouteCommand(std::span<char* const> args) {
  if (args.empty() || std::string_view(args[0]) != "explain") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  auto request = ParseExplainArgs(rest);
  if (!request) {
    std::fprintf(
        stderr, "tessary route explain: %s\n%s", request.error().Message().c_str(), kUsage);
    return 2;
  }

  // The same settings as the server reads at start.
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Wrap("load config").Message().c_str());
    return 1;
  }

  boost::asio::io_context io;
  // Starts as a failure, so the exception branch below only has to fill in the message.
  ExplainResult result{.Status = 1};
  // The completion handler holds a reference to result, which is valid because io.run() below
  // finishes within this same function.
  boost::asio::co_spawn(io,
                        RunExplain(std::move(*request),
                                           ExplainSettings{
                                               .DBDialect = cfg->PrestaShopDBDialect,
                                               .DBDSN = cfg->PrestaShopDBDSN,
                                               .TablePrefix = cfg->PrestaShopTablePrefix,
                                           }),
                        [&result](std::exception_ptr e, ExplainResult r) {
                          // Expected failures arrive inside the ExplainResult; only an exception
                          // that escaped the coroutine comes through here.
                          if (e) {
                            result.Stderr = "route explain failed unexpectedly\n";
                            return;
                          }
                          result = std::move(r);
                        });
  // Returns once the loop has no work left, by which time the handler has stored the result.
  io.run();
  std::fwrite(result.Stdout.data(), 1, result.Stdout.size(), stdout);
  std::fwrite(result.Stderr.data(), 1, result.Stderr.size(), stderr);
  std::fflush(stdout);
  return result.Status;
}

}  // namespace tessary::app

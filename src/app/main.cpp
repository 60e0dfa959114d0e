/*
 * Picks the command from the first argument and passes on the arguments after it; the status the
 * command returns becomes the exit status of the process.
 */
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/version.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: tessary                       run the storefront server\n"
      "       tessary --version\n"
      "       tessary check-config [--host HOST]\n"
      "       tessary cookie decode|encode   (reads standard input)\n"
      "       tessary route explain [--product-rule R] [--category-rule R] PATH...\n",
      stderr);
  return 2;
}

int version() {
  const std::string line = "tessary " + std::string(tessary::app::Version()) + " (commit " +
                           std::string(tessary::app::Commit()) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc can be 0 when the process is started without a program name; the size is then 0 and not
  // -1 converted to a huge count.
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (args.empty()) return tessary::app::Serve();
  const std::string_view command = args[0];
  // Accepted only when it stands alone: "tessary --version x" matches no command and ends in the
  // usage text with status 2.
  if (command == "--version" && args.size() == 1) return version();
  if (command == "check-config") return tessary::app::CheckConfigCommand(args.subspan(1));
  if (command == "cookie") return tessary::app::CookieCommand(args.subspan(1));
  if (command == "route") return tessary::app::RouteCommand(args.subspan(1));
  return usage();
}

/*
 * Connects the cookie encoder and decoder to the process. It checks the single sub-command word,
 * loads the settings, reads standard input to its end and hands both to DecodeCommand or
 * EncodeCommand, whose texts and status it passes on unchanged.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "app/cookie_command.hpp"

namespace tessary::app {

int CookieCommand(std::span<char* const> args) {
  // Any other number of arguments leaves this empty, which matches neither word and so leads to
  // the usage text.
  const std::string_view sub = args.size() == 1 ? std::string_view(args[0]) : std::string_view();
  if (sub != "decode" && sub != "encode") {
    std::fputs("usage: tessary cookie decode|encode   (reads standard input)\n", stderr);
    return 2;
  }

  // The same settings and codec as the server builds at start; no database is opened.
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Wrap("load config").Message().c_str());
    return 1;
  }
  // Read only after the settings have loaded, so a configuration error is reported without waiting
  // for input.
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};

  const CommandResult r = sub == "decode"
                                      ? DecodeCommand(cfg->CookieConfig(), input)
                                      : EncodeCommand(cfg->CookieConfig(), input);
  std::fwrite(r.Stdout.data(), 1, r.Stdout.size(), stdout);
  std::fwrite(r.Stderr.data(), 1, r.Stderr.size(), stderr);
  std::fflush(stdout);
  return r.Status;
}

}  // namespace tessary::app

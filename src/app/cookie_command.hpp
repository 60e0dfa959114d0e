#pragma once

// `tessary cookie decode|encode`: the operator commands `tessary cookie decode` and `tessary cookie encode`, as functions of the
// codec settings and the standard input text so the shell around them stays thin.

#include <string>
#include <string_view>

#include "cookie/config.hpp"

namespace tessary::app {

/// What a command prints and its exit status.
struct CommandResult {
  int Status = 0;
  std::string Stdout;
  std::string Stderr;
};

/// Decodes the cookie value in `input` (surrounding white space ignored) and describes the record
/// as one compact JSON line: "parse_status", "entries" ([key, value] pairs in payload order),
/// "customer_id", "cart_id", "language_id", "currency_id", "shop_id", "guest_id", "logged_in",
/// "checksum_ok". Empty input gives the anonymous record. Failures: "create cookie codec: ...",
/// "decode cookie: ...", status 1.
[[nodiscard]] CommandResult DecodeCommand(const cookie::Config& cfg, std::string_view input);

/// Reads {"entries": [[key, value], ...]} and prints the cookie value the codec writes for a
/// record with those entries, and a newline. A repeated key keeps its last value and every
/// occurrence its place; "checksum" entries are ignored. A key that is empty or holds "|" or "¤",
/// or a value holding "¤", is refused ("read entries: ...", status 1).
[[nodiscard]] CommandResult EncodeCommand(const cookie::Config& cfg, std::string_view input);

}  // namespace tessary::app

// Arbitrary texts as DSNs and as durations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/dsn.hpp"

namespace {

using namespace tessary::store;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

bool isIdentifier(std::string_view s, std::string_view extra) {
  if (s.empty())
    return false;
  for (const char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

void checkDSN(std::string_view text) {
  const auto dsn = ParseDSN(text);
  if (!dsn) {
    check(dsn.error().Message().starts_with("invalid DSN: "));
    return;
  }
  check(dsn->port != 0);
  if (dsn->net == DSN::Net::Unix)
    check(!dsn->socket.empty());
  else
    check(!dsn->host.empty());
  // Names that end up in SQL text (SET name=..., SET NAMES ...) hold identifier characters only.
  for (const auto& [name, value] : dsn->session_vars) {
    check(isIdentifier(name, "_.@"));
    check(!value.empty());
  }
  if (!dsn->charset.empty())
    check(isIdentifier(dsn->charset, ""));
  if (!dsn->collation.empty())
    check(isIdentifier(dsn->collation, ""));
  check(dsn->timeout.count() >= 0 && dsn->read_timeout.count() >= 0 &&
        dsn->write_timeout.count() >= 0);
}

void checkDuration(std::string_view text) {
  const auto d = ParseDuration(text);
  if (!d)
    return;
  // A sign in front negates exactly.
  if (!text.starts_with('-') && !text.starts_with('+')) {
    const auto negated = ParseDuration("-" + std::string(text));
    check(negated && negated->count() == -d->count());
  }
  // Whole milliseconds are exact.
  if (text.size() > 2 && text.size() <= 14 && text.ends_with("ms")) {
    const std::string_view digits = text.substr(0, text.size() - 2);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::int64_t ms = 0;
      for (const char c : digits)
        ms = ms * 10 + (c - '0');
      check(d->count() == ms * 1'000'000);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDSN(input);
  checkDuration(input);
  // The same text as a parameter value, where durations and escapes meet.
  checkDSN("u:p@tcp(127.0.0.1:3306)/db?timeout=" + std::string(input));
  return 0;
}

// Arbitrary escaped "/dist" path rests: decoded, then confined to the asset folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/request_path.hpp"

namespace {

using namespace tessary::files;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// A cleaned name is relative and has no empty, "." or ".." segment and no NUL byte.
void checkClean(std::string_view name) {
  check(name.find('\0') == std::string_view::npos);
  if (name.empty())
    return;
  check(name.front() != '/' && name.back() != '/');
  while (true) {
    const auto slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    check(!segment.empty() && segment != "." && segment != "..");
    if (slash == std::string_view::npos)
      break;
    name.remove_prefix(slash + 1);
  }
}

void cleanAndCheck(std::string_view name) {
  const auto cleaned = CleanInside(name);
  if (!cleaned)
    return;
  checkClean(*cleaned);
  // Cleaning is idempotent: a clean name resolves to itself.
  const auto again = CleanInside(*cleaned);
  check(again && *again == *cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = PathUnescape(input);
  if (decoded) {
    check(decoded->size() <= input.size());
    if (input.find('%') == std::string_view::npos)
      check(*decoded == input);
    cleanAndCheck(*decoded);
  } else {
    check(input.find('%') != std::string_view::npos);
    check(decoded.error().Message().starts_with("invalid URL escape \"%"));
  }
  cleanAndCheck(input);
  return 0;
}

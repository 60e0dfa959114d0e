// Arbitrary date texts parsed; what parses must format and parse back to the same instant. The
// first eight bytes also serve as an instant inside the four-digit years, which must survive
// formatting and parsing unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/http_date.hpp"

namespace {

using namespace tessary;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years an IMF-fixdate can write.
constexpr std::int64_t kFirst = -62167219200;
constexpr std::int64_t kLast = 253402300799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A leap second on the last day of 9999 parses into year 10000, which no fixdate can write.
  if (const auto t = ParseHTTPDate(input); t && *t <= kLast) {
    const std::string text = FormatHTTPDate(*t);
    const auto back = ParseHTTPDate(text);
    check(back && *back == *t);
  }
  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const auto t =
        kFirst + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kLast - kFirst + 1));
    const std::string text = FormatHTTPDate(t);
    check(text.size() == 29 && text.ends_with(" GMT"));
    const auto back = ParseHTTPDate(text);
    check(back && *back == t);
  }
  return 0;
}

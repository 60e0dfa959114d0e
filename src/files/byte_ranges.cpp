/*
 * Parses a Range header into clipped byte ranges, or into the verdict that it is to be ignored or
 * cannot be satisfied. The result starts as kIgnore, so each early return on malformed input means
 * "serve everything", even after good ranges were collected. Only the end of ParseRange turns the
 * collected ranges into an answer.
 */
#include "files/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace tessary::files {
namespace {

// Digits only; values beyond 64 bits saturate (they lie past any real file's end anyway).
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Once saturated the value stays at the maximum, and the loop goes on so that a later
    // non-digit still makes the number malformed.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool startsWithBytesUnit(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  return text::EqualFoldASCII(header.substr(0, kUnit.size()), kUnit);
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = text::TrimOWS(header);
  if (!startsWithBytesUnit(header))
    return out;
  // Skips the six characters of "bytes=".
  std::string_view list = header.substr(6);

  std::vector<ByteRange> ranges;
  bool any = false;
  std::uint64_t total = 0;
  // Each length is at most `size`, so stopping the sum once it passes `size` cannot overflow.
  const auto add = [&](ByteRange range) {
    ranges.push_back(range);
    if (total <= size)
      total += range.length;
  };
  while (true) {
    const auto comma = list.find(',');
    const std::string_view spec = text::TrimOWS(list.substr(0, comma));
    // Empty list elements are allowed and mean nothing.
    if (!spec.empty()) {
      // Set for a well-formed range that adds nothing too, such as "-0"; this later tells an
      // unsatisfiable header from an empty list.
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos)
        return out;
      const std::string_view first_text = text::TrimOWS(spec.substr(0, dash));
      const std::string_view last_text = text::TrimOWS(spec.substr(dash + 1));
      if (first_text.empty()) {
        // Suffix range: the last N bytes.
        const auto suffix = parseNumber(last_text);
        if (!suffix)
          return out;
        if (*suffix > 0 && size > 0) {
          // With a size of 1000, "-300" gives start 700 and length 300, and "-5000" gives the
          // whole file.
          const std::uint64_t length = std::min(*suffix, size);
          add({size - length, length});
        }
      } else {
        const auto first = parseNumber(first_text);
        if (!first)
          return out;
        std::uint64_t last = size > 0 ? size - 1 : 0;
        if (!last_text.empty()) {
          const auto asked = parseNumber(last_text);
          if (!asked || *asked < *first)
            return out;
          // With a size of 1000, "900-2000" is clipped to last = 999, so the length is 999 - 900 +
          // 1 = 100.
          last = std::min(last, *asked);
        }
        if (*first < size)
          add({*first, last - *first + 1});
      }
    }
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  if (!any)
    return out;
  if (ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  // With a size of 100, "0-99,0-0" asks for 101 bytes and is ignored.
  if (total > size)
    return out;
  out.kind = RangeRequest::Kind::kRanges;
  out.ranges = std::move(ranges);
  return out;
}

}  // namespace tessary::files

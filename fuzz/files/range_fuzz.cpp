// Arbitrary Range headers against representations of arbitrary size. The first byte says how
// many of the following bytes (0-8, little endian) make up the size; the rest is the header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/byte_ranges.hpp"

namespace {

using tessary::files::ParseRange;
using tessary::files::RangeRequest;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t width = std::min<std::size_t>(data[0] % 9, size - 1);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < width; ++i)
    length |= static_cast<std::uint64_t>(data[1 + i]) << (8 * i);
  const std::string_view header(reinterpret_cast<const char*>(data) + 1 + width, size - 1 - width);

  const RangeRequest r = ParseRange(header, length);
  if (r.kind != RangeRequest::Kind::kRanges) {
    check(r.ranges.empty());
    return 0;
  }
  check(!r.ranges.empty());
  std::uint64_t total = 0;
  for (const auto& range : r.ranges) {
    check(range.length > 0);
    check(range.start < length);
    check(range.length <= length - range.start);  // the end, without overflowing
    total += range.length;
    check(total <= length);  // the answer is never larger than the file
  }
  return 0;
}

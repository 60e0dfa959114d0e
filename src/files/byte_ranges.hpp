#pragma once

// The Range request header ("bytes=0-99,-500") against a representation of known size.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessary::files {

/// `length` bytes from `start`; never empty, always inside the representation.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum class Kind {
    kIgnore,         // serve the whole representation (not bytes, malformed, or too much asked)
    kUnsatisfiable,  // well formed, but no range overlaps the representation: 416
    kRanges,         // serve `ranges` in the order asked: 206
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges;
};

/// Interprets a Range header for a representation of `size` bytes. Ranges that start past the
/// end are dropped; the others are clipped to it. A header that asks for more bytes in total
/// than the representation has (overlapping ranges) is ignored, so a small request cannot make
/// the answer many times larger than the file.
[[nodiscard]] RangeRequest ParseRange(std::string_view header, std::uint64_t size);

}  // namespace tessary::files

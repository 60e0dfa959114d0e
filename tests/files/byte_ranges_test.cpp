#include "files/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace tessary::files {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRange, Cases) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"bytes=0-4", 26, Kind::kRanges, {{0, 5}}},
      {"bytes=-3", 26, Kind::kRanges, {{23, 3}}},
      {"bytes=-100", 26, Kind::kRanges, {{0, 26}}},
      {"bytes=20-", 26, Kind::kRanges, {{20, 6}}},
      {"bytes=24-100", 26, Kind::kRanges, {{24, 2}}},
      {"bytes=25-25", 26, Kind::kRanges, {{25, 1}}},
      {"Bytes = 1-2", 26, Kind::kIgnore, {}},  // no space allowed before "="
      {"BYTES=1-2", 26, Kind::kRanges, {{1, 2}}},
      {"bytes=0-0, -1", 26, Kind::kRanges, {{0, 1}, {25, 1}}},
      {"bytes=0-1,,4-5", 26, Kind::kRanges, {{0, 2}, {4, 2}}},
      // Ranges past the end are dropped, the rest kept.
      {"bytes=30-40,2-3", 26, Kind::kRanges, {{2, 2}}},
      {"bytes=99999999999999999999999-", 26, Kind::kUnsatisfiable, {}},
      {"bytes=0-99999999999999999999999", 26, Kind::kRanges, {{0, 26}}},
      {"bytes=26-", 26, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 26, Kind::kUnsatisfiable, {}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=-5", 0, Kind::kUnsatisfiable, {}},
      // Malformed or foreign headers are ignored: the whole file is served.
      {"bytes=5-2", 26, Kind::kIgnore, {}},
      {"bytes=abc", 26, Kind::kIgnore, {}},
      {"bytes=1-2,x", 26, Kind::kIgnore, {}},
      {"bytes=", 26, Kind::kIgnore, {}},
      {"bytes=-", 26, Kind::kIgnore, {}},
      {"bytes=+1-2", 26, Kind::kIgnore, {}},
      {"items=0-1", 26, Kind::kIgnore, {}},
      {"", 26, Kind::kIgnore, {}},
      // Asking for more bytes than the file has (overlaps) gets the plain file.
      {"bytes=0-25,0-25", 26, Kind::kIgnore, {}},
      {"bytes=0-,0-", 26, Kind::kIgnore, {}},
      {"bytes=0-12,13-25", 26, Kind::kRanges, {{0, 13}, {13, 13}}},
  };
  for (const auto& c : cases) {
    const auto got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace tessary::files

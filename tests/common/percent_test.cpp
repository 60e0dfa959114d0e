/*
 * Checks percent decoding against a table of texts and error offsets, then escapes all 256 byte
 * values and decodes the joined result back.
 */
#include "common/percent.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(Percent, DecodeTakesEscapesOfEitherCaseAndPointsAtABadOne) {
  struct Case {
    std::string_view in;
    std::variant<std::string, std::size_t> want;  // the text, or the offset of the bad "%"
  };
  // Offsets count input bytes, not decoded ones: in "ok%20%zz" the bad escape starts at 2 + 3 = 5,
  // after only three decoded bytes.
  const Case cases[] = {
      {"", std::string()},
      {"a+b", std::string("a+b")},  // "+" is not a space here
      {"%2Fx%2f", std::string("/x/")},
      {"%00", std::string(1, '\0')},
      {"%E2%82%AC", std::string("\u20ac")},
      {"ab%", std::size_t{2}},
      {"ab%4", std::size_t{2}},
      {"%4g", std::size_t{0}},
      {"ok%20%zz", std::size_t{5}},
  };
  for (const Case& c : cases) {
    const auto got = PercentDecode(c.in);
    if (const auto* text = std::get_if<std::string>(&c.want)) {
      // Must stop the test on failure, since the next line dereferences got.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *text) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), std::get<std::size_t>(c.want)) << c.in;
    }
  }
}

TEST(Percent, EscapeIsUppercaseAndDecodesBackForEveryByte) {
  std::string all;
  // An unsigned char counter would wrap from 255 to 0 and never end the loop.
  for (int c = 0; c < 256; ++c) {
    std::string one;
    AppendPercentEscape(one, static_cast<unsigned char>(c));
    ASSERT_EQ(one.size(), 3U);
    EXPECT_EQ(one.find_first_of("abcdef"), std::string::npos) << one;
    all += one;
  }
  const auto back = PercentDecode(all);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 256U);
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, byte 255 would compare as -1 without the cast.
    EXPECT_EQ(static_cast<unsigned char>((*back)[static_cast<std::size_t>(c)]), c);
  }
}

}  // namespace
}  // namespace tessary

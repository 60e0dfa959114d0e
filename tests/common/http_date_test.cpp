/*
 * Checks the HTTP date formatter and parser against fixed Unix seconds, then feeds the output of
 * one to the other.
 */
#include "common/http_date.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(HTTPDate, Format) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  // A negative count must borrow from the day: one second before the epoch is 23:59:59 on the
  // previous date.
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HTTPDate, Parse) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Two-digit years 94 and 00 must give 1994 and 2000. 30 Feb 2024 carries the weekday of 1 March,
  // so a weekday check alone would not refuse it.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(HTTPDate, RoundTrip) {
  // 951782400 falls on 29 Feb 2000; 4102444799 is the last second of 2099.
  for (const std::int64_t t : {0LL, 951782400LL, 1700000000LL, 4102444799LL}) {
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
  }
}

}  // namespace
}  // namespace tessary

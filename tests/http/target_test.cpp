/*
 * Checks how a request target is split into path and query, in two ways. A table fixes the answer
 * for several forms, including absolute, asterisk and CONNECT targets, and for malformed ones. A
 * random run then compares the verdict and both parts with Boost.URL, which covers combinations
 * the table lacks. Both parts are expected as written, with percent escapes left undecoded.
 */
#include "http/target.hpp"

#include <random>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace tessary::http {
namespace {

TEST(SplitTarget, Forms) {
  struct Case {
    std::string_view method, target;
    bool ok;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"GET", "/healthz", true, "/healthz", ""},
      {"GET", "/men/1-shirt.html?q=a&b=%20c", true, "/men/1-shirt.html", "q=a&b=%20c"},
      {"GET", "/a?b?c", true, "/a", "b?c"},  // a later "?" belongs to the query
      {"GET", "/a?", true, "/a", ""},
      {"GET", "//x", true, "//x", ""},
      {"GET", "/caf%C3%A9", true, "/caf%C3%A9", ""},
      {"GET", "/bad%zz", false, "", ""},
      {"GET", "/cut%4", false, "", ""},
      {"GET", "/sp ace", false, "", ""},
      {"GET", "/frag#x", false, "", ""},
      {"GET", "http://shop.example/p?x=1", true, "/p", "x=1"},
      {"OPTIONS", "*", true, "*", ""},
      {"CONNECT", "shop.example:443", true, "", ""},
      {"GET", "", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view path, query;
    const bool ok = SplitTarget(c.method, c.target, path, query);
    EXPECT_EQ(ok, c.ok) << c.target;
    if (ok && c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

// The quick split of plain origin-form targets must agree with the full parser on every
// target: random ones over an alphabet of plain bytes, escapes, and bytes either side of the
// rules.
TEST(SplitTarget, AgreesWithTheURLParserOnOriginForms) {
  // The percent sign appears three times, so it is drawn three times as often as any other byte
  // and more escapes turn up, both valid such as %4F and broken such as %g.
  const std::string alphabet = "aZ09-._~!$&'()*+,;=:@/?%%%fF4g #[]\"<>\\^`{|}\x7f\x80\xc3\xa9\t";
  std::mt19937 rng(20261221);
  std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, alphabet.size() - 1);
  for (int n = 0; n < 50000; ++n) {
    std::string target = "/";
    for (std::size_t i = length(rng); i > 0; --i)
      target.push_back(alphabet[pick(rng)]);
    std::string_view path, query;
    const bool ok = SplitTarget("GET", target, path, query);
    const auto parsed = boost::urls::parse_origin_form(target);
    ASSERT_EQ(ok, parsed.has_value()) << target;
    if (!ok)
      continue;
    ASSERT_EQ(path, parsed->encoded_path()) << target;
    // A target without "?" and one ending in a bare "?" both expect an empty query.
    ASSERT_EQ(query, parsed->has_query() ? std::string_view(parsed->encoded_query()) : "")
        << target;
  }
}

}  // namespace
}  // namespace tessary::http

/*
 * Checks how a request target is split into its form, path and query, and which Host values are
 * accepted. Two tests walk hand-written tables that pin down one edge case per row. The third
 * draws random targets starting with a slash and holds SplitTarget to the verdict, path and query
 * of Boost.URL's origin-form parser. A change to the splitter therefore has to satisfy both the
 * listed cases and the library's grammar.
 */
#include "http/target.hpp"

#include <random>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace tessary::http {
namespace {

TEST(SplitTarget, Forms) {
  using enum TargetForm;
  struct Case {
    std::string_view target;
    TargetForm form;
    // Both are expected still percent-encoded and without the "?" between them, so "/a?" and "/a"
    // give the same pair.
    std::string_view path, query;
  };
  const Case cases[] = {
      {"/healthz", Origin, "/healthz", ""},
      {"/men/1-shirt.html?q=a&b=%20c", Origin, "/men/1-shirt.html", "q=a&b=%20c"},
      {"/a?b?c", Origin, "/a", "b?c"},  // a later "?" belongs to the query
      {"/a?", Origin, "/a", ""},
      {"//x", Origin, "//x", ""},
      {"/caf%C3%A9", Origin, "/caf%C3%A9", ""},
      {"/bad%zz", Invalid, "", ""},
      {"/cut%4", Invalid, "", ""},
      {"/sp ace", Invalid, "", ""},
      {"/frag#x", Invalid, "", ""},
      {"http://shop.example/p?x=1", Absolute, "/p", "x=1"},
      {"HTTPS://shop.example:8443/p", Absolute, "/p", ""},
      {"http://shop.example", Absolute, "", ""},
      // Read as URIs of the scheme "evil.example" or "http" without a host, these would give
      // the paths "80" and "x".
      {"evil.example:80", Authority, "", ""},
      {"evil.example:443", Authority, "", ""},
      {"[::1]:443", Authority, "", ""},
      {"http:80", Authority, "", ""},
      {"http:x", Invalid, "", ""},
      {"evil.example", Invalid, "", ""},
      {"mailto:a@evil.example", Invalid, "", ""},
      {"ftp://evil.example/x", Invalid, "", ""},
      {"http:///x", Invalid, "", ""},
      {"http://user@evil.example/x", Invalid, "", ""},
      {"user@evil.example:80", Invalid, "", ""},
      {"*", Asterisk, "", ""},
      {"*x", Invalid, "", ""},
      {"", Invalid, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Starting from a value no row expects shows that SplitTarget writes both outputs for every
    // form. A rejected target must come back with them empty, not untouched.
    std::string_view path = "unset", query = "unset";
    EXPECT_EQ(SplitTarget(c.target, path, query), c.form);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

// A port, when present, has to lie in 1 to 65535: the rows accept 65535 and refuse 0, 65536 and an
// empty one. An IPv6 address counts only inside brackets, and brackets around an IPv4 address are
// refused.
TEST(Host, OneHostWithAnOptionalPort) {
  const std::pair<std::string_view, bool> cases[] = {
      {"shop.example", true},
      {"Shop.Example.", true},
      {"shop.example:8080", true},
      {"presta_shop:80", true},  // a container's name
      {"xn--caf-dma.example", true},
      {"127.0.0.1", true},
      {"127.0.0.1:65535", true},
      {"[::1]", true},
      {"[2001:db8::1]:443", true},
      {"", false},
      {"a.example, b.example", false},
      {"a.example,b.example", false},
      {"a.example b", false},
      {"user@evil.example", false},
      {"user:pw@evil.example", false},
      {"evil.example/x", false},
      {"evil.example?x", false},
      {"evil.example#x", false},
      {"evil.example\\x", false},
      {"a.example:", false},
      {"a.example:0", false},
      {"a.example:65536", false},
      {"a.example:080800", false},
      {"a.example:8o", false},
      {"a.example:80:80", false},
      {"a.example:-1", false},
      {":80", false},
      {"a.example\t", false},
      {"a.exa\x01mple", false},
      {"a.example\x7f", false},
      {"caf\xc3\xa9.example", false},
      {"%65vil.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[v1.x]", false},
      {"[127.0.0.1]", false},
      {"::1", false},
  };
  for (const auto& [host, valid] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsValidHost(host), valid);
  }
}

// The quick split of plain origin-form targets must agree with the full parser on every
// target: random ones over an alphabet of plain bytes, escapes, and bytes either side of the
// rules.
TEST(SplitTarget, AgreesWithTheURLParserOnOriginForms) {
  // The repeated "%" makes escapes more frequent. With the hex digits and the "g" beside it, draws
  // give both whole escapes such as "%4F" and broken ones such as "%4g".
  const std::string alphabet = "aZ09-._~!$&'()*+,;=:@/?%%%fF4g #[]\"<>\\^`{|}\x7f\x80\xc3\xa9\t";
  // The fixed seed repeats the same targets on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261221);
  // Both bounds are inclusive, hence the size less one. A length of 0 tests the bare "/".
  std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, alphabet.size() - 1);
  for (int n = 0; n < 50000; ++n) {
    std::string target = "/";
    for (std::size_t i = length(rng); i > 0; --i)
      target.push_back(alphabet[pick(rng)]);
    std::string_view path, query;
    const bool ok = SplitTarget(target, path, query) == TargetForm::Origin;
    const auto parsed = boost::urls::parse_origin_form(target);
    // Fails in either direction, whether the split accepts too much or too little.
    ASSERT_EQ(ok, parsed.has_value()) << target;
    // A rejected target has no parsed value to dereference below.
    if (!ok)
      continue;
    ASSERT_EQ(path, parsed->encoded_path()) << target;
    // The parser tells a missing query from an empty one; SplitTarget reports both as empty, so
    // they are folded together here.
    ASSERT_EQ(query, parsed->has_query() ? std::string_view(parsed->encoded_query()) : "")
        << target;
  }
}

}  // namespace
}  // namespace tessary::http

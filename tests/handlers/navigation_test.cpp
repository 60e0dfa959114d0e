/*
 * Checks how links in the page header and grid are derived from the current request. A request
 * gives a path, a raw query and perhaps a language prefix; the helpers swap the prefix for a
 * language link, set a market parameter for a country link, or set the page number for a grid
 * link. The assign functions write URLs into the lists they are given, so the tests fill those
 * lists first and compare the URLs afterwards. No database or server is involved.
 */
#include "handlers/navigation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/page.hpp"
#include "routes/route.hpp"

namespace tessary::handlers {
namespace {

using catalog::HeaderLocaleData;
using catalog::LocaleOption;

// The codes mix case and carry spaces on purpose: " cs " has to become "/cs" and "fr" has to
// become "FR". The second country lacks a currency and the third a usable code, so neither can be
// linked.
HeaderLocaleData enAndCs() {
  HeaderLocaleData d;
  d.Languages = {{.ID = 1, .Label = "English", .Code = "EN"},
                 {.ID = 2, .Label = "Čeština", .Code = " cs "}};
  d.Countries = {{.ID = 8, .CurrencyID = 1, .Label = "France", .Code = "fr"},
                 {.ID = 9, .CurrencyID = 0, .Label = "Nowhere", .Code = "NW"},
                 {.ID = 10, .CurrencyID = 2, .Label = "No code", .Code = " "}};
  // Copied before links are assigned, so the copies keep an empty URL.
  d.CurrentLanguage = d.Languages[0];
  d.CurrentCountry = d.Countries[0];
  return d;
}

std::vector<std::string> urls(const std::vector<LocaleOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options)
    out.push_back(o.URL);
  return out;
}

TEST(Navigation, WorkedExample) {
  const LinkContext request{
      .Path = "/en/3-clothes", .RawQuery = "sort=price", .LanguagePrefix = "/en"};
  auto route = routes::CompileCategoryRoute("");
  ASSERT_TRUE(route.has_value());
  std::vector<catalog::MenuItem> menu{
      {.ID = 5, .Name = "Shoes", .Slug = "shoes", .Children = {{.ID = 6, .Slug = "boots"}}}};
  // Links are set on children as well as on the top level, each with the request's language
  // prefix.
  assignMenuLinks(**route, request.LanguagePrefix, menu);
  EXPECT_EQ(menu[0].URL, "/en/5-shoes");
  EXPECT_EQ(menu[0].Children[0].URL, "/en/6-boots");

  HeaderLocaleData d = enAndCs();
  assignLanguageSwitchLinks(request, d);
  // The market value is country id, upper-case code and currency id: 8, "fr" and 1 give "8:FR:1",
  // and its colons are escaped as %3A.
  assignMarketSwitchLinks(request, d);
  EXPECT_EQ(urls(d.Languages),
            (std::vector<std::string>{"/en/3-clothes?sort=price", "/cs/3-clothes?sort=price"}));
  // No currency or no code: no link.
  EXPECT_EQ(urls(d.Countries),
            (std::vector<std::string>{"/en/3-clothes?market=8%3AFR%3A1&sort=price", "", ""}));
  // The current options are copies made before: they link nowhere.
  EXPECT_EQ(d.CurrentLanguage.URL, "");
  EXPECT_EQ(d.CurrentCountry.URL, "");
}

TEST(Navigation, SwitchLinksForEveryKindOfPath) {
  const struct {
    std::string path, query;
    std::vector<std::string> languages;
    std::string france;
  } cases[] = {
      {"/", "", {"/en", "/cs"}, "/?market=8%3AFR%3A1"},
      {"", "", {"/en", "/cs"}, "/?market=8%3AFR%3A1"},
      {"/cs", "", {"/en", "/cs"}, "/cs?market=8%3AFR%3A1"},
      {"/cs/3-clothes", "", {"/en/3-clothes", "/cs/3-clothes"}, "/cs/3-clothes?market=8%3AFR%3A1"},
      {"/EN/3-clothes", "", {"/en/3-clothes", "/cs/3-clothes"}, "/EN/3-clothes?market=8%3AFR%3A1"},
      // Not a language: the whole path follows the language.
      {"/men/12-shirt.html",
       "",
       {"/en/men/12-shirt.html", "/cs/men/12-shirt.html"},
       "/men/12-shirt.html?market=8%3AFR%3A1"},
      // An earlier market stays in the language links and is replaced in the market links,
      // whose parameters come sorted.
      {"/en/3-clothes",
       "market=1:CZ:2&a=b",
       {"/en/3-clothes?market=1:CZ:2&a=b", "/cs/3-clothes?market=1:CZ:2&a=b"},
       "/en/3-clothes?a=b&market=8%3AFR%3A1"},
      // Undecodable pairs and pairs with ";" are dropped; "+" is a space; the page is kept.
      {"/3-clothes",
       "q=a+b&bad=%zz&x;y=1&&page=2",
       {"/en/3-clothes?q=a+b&bad=%zz&x;y=1&&page=2", "/cs/3-clothes?q=a+b&bad=%zz&x;y=1&&page=2"},
       "/3-clothes?market=8%3AFR%3A1&page=2&q=a+b"},
      // A decoded path that holds URL syntax is escaped again in the links.
      {"/a b/50%?#",
       "",
       {"/en/a%20b/50%25%3F%23", "/cs/a%20b/50%25%3F%23"},
       "/a%20b/50%25%3F%23?market=8%3AFR%3A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    HeaderLocaleData d = enAndCs();
    // LanguagePrefix stays empty, so a prefix is recognised from the path and the language list:
    // "/EN" matches and is replaced, "/men" does not and is kept.
    const LinkContext request{.Path = c.path, .RawQuery = c.query};
    assignLanguageSwitchLinks(request, d);
    assignMarketSwitchLinks(request, d);
    EXPECT_EQ(urls(d.Languages), c.languages);
    EXPECT_EQ(d.Countries[0].URL, c.france);
    EXPECT_EQ(d.Countries[1].URL, "");
    EXPECT_EQ(d.Countries[2].URL, "");
  }
}

TEST(Navigation, LanguagePrefixCandidates) {
  // The candidate is judged by its form, without a list of languages, so "/men" is returned too.
  // Leading slashes and spaces are skipped and case is kept; "/e" and "/3-clothes" do not have the
  // form.
  const struct {
    std::string path, want;
  } cases[] = {
      {"/en/3-clothes", "/en"}, {"/EN/", "/EN"},  {"///cs///x", "/cs"}, {"/en-us/x", "/en-us"},
      {"/men/12.html", "/men"}, {"/3-clothes", ""}, {"/e/x", ""},        {"/", ""},
      {"", ""},                 {"/ fr /x", "/fr"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requestLanguagePrefix(c.path), c.want) << c.path;
}

TEST(Navigation, StripLanguagePrefix) {
  // The blank code must not match an empty segment.
  const std::vector<LocaleOption> languages{{.Code = "EN"}, {.Code = ""}, {.Code = " Cs "}};
  // A code is compared with the whole first segment, ignoring case and outer spaces, so "/enx/y"
  // stays. The result starts with a slash and loses a trailing one.
  const struct {
    std::string path, want;
  } cases[] = {
      {"", "/"},           {"/", "/"},
      {"///", "/"},        {"/en", "/"},
      {"/CS/", "/"},       {"/cs/3-clothes/", "/3-clothes"},
      {"/de/3-x", "/de/3-x"}, {"/enx/y", "/enx/y"},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stripLanguagePrefix(c.path, languages), c.want) << c.path;
}

TEST(Navigation, QueryRoundTrip) {
  // Parsing and rebuilding normalise a query: "k" becomes "k=" and %20 becomes "+". A query with
  // no usable pair leaves the bare path, without a "?".
  const struct {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"b=2&a=1&b=1", "?a=1&b=2&b=1"},  // keys sorted, a key's values in their order
      {"k", "?k="},
      {"=v", "?=v"},
      {"sp=a%20b+c", "?sp=a+b+c"},
      {"u=%C5%BE%2F~-._", "?u=%C5%BE%2F~-._"},
      {"x=1;y=2", ""},
      {"bad=%4", ""},
      {"&&&", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rebuildURL("/p", parseQuery(c.raw)), "/p" + c.want) << c.raw;
  EXPECT_EQ(rebuildURL("", {}), "/");
}

TEST(Navigation, GridPages) {
  // The request is already on page 3, so each link must replace that number rather than add a
  // second one. Page 1 is the default and drops the parameter.
  const LinkContext request{.Path = "/en/20-sale", .RawQuery = "sort=price&page=3"};
  EXPECT_EQ(gridPageURL(request, 1), "/en/20-sale?sort=price");
  EXPECT_EQ(gridPageURL(request, 2), "/en/20-sale?page=2&sort=price");
  EXPECT_EQ(gridPageURL(request, 4), "/en/20-sale?page=4&sort=price");
  EXPECT_EQ(gridPageURL({.Path = "/20-sale"}, 1), "/20-sale");

  // Anything but a positive whole number gives page 1, including a value too large for 64 bits.
  // The value is decoded first: "%33" is 3, while "+2" becomes a space and 2 and is refused. Of
  // two values the first counts, 7 and not 9.
  const struct {
    std::string query;
    std::int64_t want;
  } pages[] = {
      {"", 1},           {"page=2", 2},       {"page=0", 1},
      {"page=-3", 1},    {"page=abc", 1},     {"page=2x", 1},
      {"page=", 1},      {"page=+2", 1},      {"a=b&page=7&page=9", 7},
      {"page=99999999999999999999", 1},        {"page=%33", 3},
  };
  for (const auto& c : pages)
    EXPECT_EQ(requestedGridPage(c.query), c.want) << c.query;
}

TEST(Navigation, IntDefault) {
  // A missing value and zero both take the default; a negative number is passed through unchanged.
  EXPECT_EQ(int64Default(std::nullopt, 1), 1);
  EXPECT_EQ(int64Default(0, 1), 1);
  EXPECT_EQ(int64Default(-4, 1), -4);
  EXPECT_EQ(int64Default(3, 1), 3);
}

}  // namespace
}  // namespace tessary::handlers

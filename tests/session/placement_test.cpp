// Where the visitor cookie is found and how it is written back, and the request facts the
// bootstrap records.

#include "session/placement.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cookie/payload.hpp"
#include "session/anonymous.hpp"
#include "session/middleware.hpp"
#include "session/robots.hpp"

namespace tessary::session {
namespace {

using namespace std::chrono_literals;

// Checks the decisions the session code makes around the visitor cookie, feeding plain values to
// free functions and comparing their results. The order follows a request: the cookie's path,
// domain and Secure flag are derived, the Set-Cookie text is built, and the incoming cookie is
// found and replaced. Then come the choices to bootstrap a session and to send the cookie, and
// last the visit facts: robot, address, URI and length cuts. Most tests loop over a table, and the
// loops stream an input or the expected text so that a failure names its row. The tests share no
// state and can run in any order.
TEST(CookiePlacement, PathFromProductPrefixesOrThePhysicalURI) {
  struct Case {
    std::string path;
    std::vector<std::string> prefixes;
    std::string want;
  } cases[] = {
      {"/product/12-shirt", {"/product/"}, "/"},
      {"/en/some-category", {"/product/"}, "/"},
      {"/shop/product/5", {"/shop/product/"}, "/shop/"},
      {"/shop/product/5", {"/shop/product"}, "/shop/"},
      {"/x", {"/"}, "/"},
      {"/shop//product/5", {"", "/other/", "/shop//product/"}, "/shop/"},
  };
  for (const auto& c : cases) {
    // The result is the part of the matching prefix before its last segment: "/shop/product/5"
    // with "/shop/product/" gives "/shop/", with or without the prefix's closing slash. Empty and
    // non-matching prefixes are passed over, doubled slashes collapse, and a path that matches no
    // prefix falls back to "/".
    EXPECT_EQ(requestCookiePath(c.path, c.prefixes), c.want) << c.path;
  }
  struct URI {
    std::string uri;
    std::string want;
  } uris[] = {
      {"/", "/"},
      {"", "/"},
      {"/shop/", "/shop/"},
      {"shop", "/shop/"},
      {"/a/b/", "/a/b/"},
      {"\\shop\\", "/shop/"},
      // Controls and spaces are escaped.
      {"/s p\r\n/", "/s%20p%0D%0A/"},
  };
  for (const auto& u : uris) {
    // The result starts and ends with a slash whatever the setting looks like: "shop" and "\shop\"
    // both become "/shop/", and an empty setting becomes "/". Escaping CR and LF as %0D%0A keeps a
    // setting from breaking the header line it ends up in.
    EXPECT_EQ(cookiePathFromPhysicalURI(u.uri), u.want) << u.uri;
  }
}

TEST(CookiePlacement, DomainFromTheHostAsReceived) {
  // Empty wherever PrestaShop's own cookie is host-only: the two must be one cookie.
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"shop.example:8080", "shop.example"},
      {"www.Shop.example", "www.Shop.example"},
      {".shop.example", "shop.example"},
      {"shop.example.", "shop.example."},
      {"intranet.lan:8080", "intranet.lan"},
      {"10.0.0.256", "10.0.0.256"},  // not an address to PrestaShop either
      {"shop", ""},
      {"shop:8080", ""},
      {"SHOP", ""},
      {"my-shop_1:80", ""},
      {"localhost", ""},
      {"localhost:3000", ""},
      {"LOCALHOST", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:8080", ""},
      {"192.168.1.20:80", ""},
      {"[::1]:8080", ""},
      {"[::1]", ""},
      {"[2001:db8::1]:443", ""},
      {"[::ffff:192.0.2.1]:80", ""},
      {"::1", ""},
      {"", ""},
      {"evil.example; Path=/x", ""},
      {"a b.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestCookieDomain(c.host), c.want) << c.host;
  }
}

// Direct TLS is enough by itself. Otherwise the first entry of the forwarded list decides, trimmed
// and compared without regard to case, so "https , http" is secure and "http, https" is not.
TEST(CookiePlacement, SecureOverTLSOrForwardedHTTPS) {
  struct Case {
    bool tls;
    std::string proto;
    bool want;
  } cases[] = {
      {true, "", true},
      {false, "HTTPS", true},
      {false, "https , http", true},
      {false, "http", false},
      {false, "", false},
      {false, "http, https", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestCookieSecure(c.tls, c.proto), c.want) << c.proto;
  }
}

TEST(CookiePlacement, HeaderCarriesLifetimeScopeAndSameSite) {
  // A fixed clock makes the Expires text exact: this instant is 14 Nov 2023 22:13:20 GMT. The
  // default 480 hours are 1728000 seconds, or 20 days, which lands on 4 Dec at the same time of
  // day.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  // Domain and Secure are left unset here, and the expected headers built from this value carry
  // neither attribute.
  const CookieWrite base{.Name = "PrestaShop-abc", .Value = "def50200ff", .Path = "/"};
  struct Case {
    CookieWrite cookie;
    CookieSettings settings;
    std::string want;
  } cases[] = {
      {base,
       {},
       "PrestaShop-abc=def50200ff; Expires=Mon, 04 Dec 2023 22:13:20 GMT; Max-Age=1728000; "
       "Path=/; HttpOnly; SameSite=Lax"},
      {base, {.LifetimeHours = 0}, "PrestaShop-abc=def50200ff; Path=/; HttpOnly; SameSite=Lax"},
      {base,
       {.LifetimeHours = 1, .SameSite = SameSite::None},
       "PrestaShop-abc=def50200ff; Expires=Tue, 14 Nov 2023 23:13:20 GMT; Max-Age=3600; Path=/; "
       "HttpOnly; SameSite=Lax"},
      {CookieWrite{
           .Name = "n", .Value = "v", .Path = "/shop/", .Domain = "shop.example", .Secure = true},
       {.LifetimeHours = 0, .SameSite = SameSite::None},
       "n=v; Path=/shop/; Domain=shop.example; Secure; HttpOnly; SameSite=None"},
      {base,
       {.LifetimeHours = 0, .SameSite = SameSite::Strict},
       "PrestaShop-abc=def50200ff; Path=/; HttpOnly; SameSite=Strict"},
      // A path from the shop's settings never adds attributes of its own.
      {CookieWrite{.Name = "n", .Value = "v", .Path = "/s;Domain=evil.example/ x/"},
       {.LifetimeHours = 0},
       "n=v; Path=/s%3BDomain=evil.example/%20x/; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    // The whole string is compared, so the order of attributes is fixed too. A lifetime of 0 drops
    // both Expires and Max-Age, which makes it a browser-session cookie. SameSite=None is written
    // only together with Secure and otherwise becomes Lax, since browsers reject None on a cookie
    // that is not Secure.
    EXPECT_EQ(setCookieHeader(c.cookie, c.settings, now), c.want);
  }
}

TEST(CookiePlacement, ShopSettingsParse) {
  EXPECT_EQ(parseCookieLifetime(std::nullopt), 480);
  // Zero is a real setting and must not be confused with a missing one, which gives 480.
  EXPECT_EQ(parseCookieLifetime("0"), 0);
  EXPECT_EQ(parseCookieLifetime("24"), 24);
  // Negative and non-numeric values fall back to the default instead of being read as 0.
  EXPECT_EQ(parseCookieLifetime("-1"), 480);
  EXPECT_EQ(parseCookieLifetime("ten"), 480);
  // Huge values are capped at 100 years of 366 days, 878400 hours, rather than replaced by the
  // default.
  EXPECT_EQ(parseCookieLifetime("99999999999"), 100LL * 366 * 24);
  EXPECT_EQ(parseSameSite("strict"), SameSite::Strict);
  EXPECT_EQ(parseSameSite("None"), SameSite::None);
  EXPECT_EQ(parseSameSite("Lax"), SameSite::Lax);
  // Unknown and missing values both mean Lax; the known names match in any letter case.
  EXPECT_EQ(parseSameSite("sometimes"), SameSite::Lax);
  EXPECT_EQ(parseSameSite(std::nullopt), SameSite::Lax);
}

// An exact match wins even when a cookie of the same family stands earlier, as "PrestaShop-x" does
// in the first row. Without one, the first family member across the headers is taken, and quotes
// around its value are removed. Finding nothing gives a pair of empty views.
TEST(FindCookie, ExactNameThenFamilyPrefix) {
  struct Case {
    std::vector<std::string_view> headers;
    std::string configured;
    std::pair<std::string_view, std::string_view> want;
  } cases[] = {
      {{"a=1; PrestaShop-x=2; PrestaShop-abc=3"}, "PrestaShop-abc", {"PrestaShop-abc", "3"}},
      {{"a=1; PrestaShop-x=2", "PrestaShop-y=3"}, "PrestaShop-abc", {"PrestaShop-x", "2"}},
      {{"a=1", "PrestaShop-y=\"3\""}, "PrestaShop-abc", {"PrestaShop-y", "3"}},
      {{"shop-x=1"}, "shop-abc", {"shop-x", "1"}},
      {{"a=1"}, "PrestaShop-abc", {"", ""}},
      {{"other=1"}, "custom", {"", ""}},
      // Not a cookie name: it would be written back into a Set-Cookie header.
      {{"PrestaShop-a b=1; PrestaShop-c=2"}, "PrestaShop-abc", {"PrestaShop-c", "2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findPrestaShopCookie(c.headers, c.configured), c.want) << c.configured;
  }
  // The prefix runs through the first dash, so "my-shop-abc" gives "my-". A name without a dash
  // has no family, which is why "custom" above finds nothing.
  EXPECT_EQ(cookiePrefix(""), "");
  EXPECT_EQ(cookiePrefix("PrestaShop-abc"), "PrestaShop-");
  EXPECT_EQ(cookiePrefix("my-shop-abc"), "my-");
  EXPECT_EQ(cookiePrefix("plain"), "");
}

TEST(FindCookie, TheWrittenCookieReplacesTheOneThatCame) {
  struct Case {
    std::vector<std::string_view> headers;
    std::string want;
  } cases[] = {
      {{}, "P=new"},
      {{"a=1; P=old; b=2"}, "a=1; P=new; b=2"},
      {{"a=1", "P=old", "b=2"}, "a=1; P=new; b=2"},
      {{" P = old ;P=older"}, "P=new"},  // the browser keeps one cookie of a name
      {{"a=1;; b=\"x y\""}, "a=1; b=\"x y\"; P=new"},
      {{"PX=1; flag"}, "PX=1; flag; P=new"},
  };
  for (const auto& c : cases) {
    // Several headers are joined into one with "; ". The new value takes the place of the first
    // cookie with that name, later duplicates are dropped, and it is appended if there was none.
    // Names are compared whole, so "PX" stays, as do quoted values and a bare "flag"; empty
    // segments vanish.
    EXPECT_EQ(cookieHeaderWith(c.headers, "P", "new"), c.want) << c.want;
  }
}

TEST(Decisions, BootstrapOnlyForAnIncompleteAnonymousSession) {
  // Builds a session from raw cookie entries and fills the typed fields from those same entries,
  // so the two views of one session agree.
  auto with = [](std::vector<std::pair<std::string, std::string>> entries) {
    cookie::SessionContext s;
    for (auto& [k, v] : entries)
      s.Values[k] = v;
    s.GuestID = cookie::int64Ptr(s.Values["id_guest"]);
    s.LanguageID = cookie::int64Ptr(s.Values["id_lang"]);
    s.CurrencyID = cookie::int64Ptr(s.Values["id_currency"]);
    s.IsLoggedIn = s.Values["logged"] == "1";
    return s;
  };
  const auto complete = with({{"id_guest", "1"},
                              {"id_lang", "1"},
                              {"id_currency", "1"},
                              {"id_connections", "2"},
                              {"iso_code_country", "US"}});
  // Without a cookie from the browser even complete session data calls for a bootstrap, and so
  // does a cookie that yielded no session.
  EXPECT_TRUE(shouldBootstrapAnonymousSession("", &complete));
  EXPECT_TRUE(shouldBootstrapAnonymousSession("raw", nullptr));
  EXPECT_FALSE(shouldBootstrapAnonymousSession("raw", &complete));
  // This session lacks language, currency, guest and connection, yet being logged in rules the
  // bootstrap out before completeness counts.
  const auto loggedIn = with({{"logged", "1"}});
  EXPECT_FALSE(shouldBootstrapAnonymousSession("raw", &loggedIn));
  const auto noCountry = with({{"id_lang", "1"},
                               {"id_currency", "1"},
                               {"id_guest", "8"},
                               {"id_connections", "7"}});  // as PrestaShop writes it
  EXPECT_TRUE(shouldBootstrapAnonymousSession("raw", &noCountry));
  // The key is present but its value is empty, which must count as missing.
  const auto emptyConnection = with({{"id_lang", "1"},
                                     {"id_currency", "1"},
                                     {"id_guest", "8"},
                                     {"id_connections", ""},
                                     {"iso_code_country", "US"}});
  EXPECT_TRUE(shouldBootstrapAnonymousSession("raw", &emptyConnection));
  // Everything but the guest is here; a cart id does not stand in for it.
  const auto noGuest = with({{"id_lang", "1"},
                             {"id_currency", "1"},
                             {"id_cart", "6"},
                             {"id_connections", "7"},
                             {"iso_code_country", "US"}});
  EXPECT_TRUE(shouldBootstrapAnonymousSession("raw", &noGuest));

  cookie::SessionContext s;
  s.RawCookie = "same";
  // The cookie is sent only when the session's raw value differs from the one received, including
  // when none was received. Without a session there is nothing to send.
  EXPECT_FALSE(shouldSetSessionCookie("same", &s));
  EXPECT_TRUE(shouldSetSessionCookie("old", &s));
  EXPECT_TRUE(shouldSetSessionCookie("", &s));
  EXPECT_FALSE(shouldSetSessionCookie("", nullptr));
}

TEST(Robots, MissingOrCrawlerUserAgents) {
  struct Case {
    std::string ua;
    bool robot;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
      {"Mozilla/5.0 (compatible; bingbot/2.0)", true},
      {"Baiduspider", true},
      {"Mozilla/5.0 (compatible; Yahoo! Slurp)", true},
      {"facebookexternalhit/1.1", true},
      {"Mediapartners-Google", true},
      {"Some CRAWLER", true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", false},
      {"curl/7.88.1", false},
      // PrestaShop's own list, matched anywhere and in any case, as it matches them.
      {"Wget/1.21.3", true},
      {"Apache Nutch/1.19", true},
      {"Mozilla/2.0 (compatible; Ask Jeeves/Teoma)", true},
      {"larbin_2.6.3 larbin2.6.3@unspecified.mail", true},
      {"Mozilla/5.0 (compatible; YandexBot/3.0)", true},
      {"Scooter/3.3", true},
      {"msnbot/2.0b", true},
      {"Borg-Bot/0.9", true},
      {"T-H-U-N-D-E-R-S-T-O-N-E", true},
      // A dot in a name is a dot: "CMC/0x01" is not "CMC/0.01".
      {"CMC/0.01", true},
      {"Foo CMC/0x01", false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/131.0.0.0 Safari/537.36",
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
       false},
  };
  for (const auto& c : cases) {
    // Blank agents count as robots, while curl does not. The ordinary browser strings guard
    // against a listed name so short that it matches real visitors.
    EXPECT_EQ(IsRobot(c.ua), c.robot) << c.ua;
  }
}

TEST(VisitFacts, IPAddressRequestURIAndCuts) {
  struct IP {
    std::string forwarded;
    std::string remote;
    std::uint32_t want;
  } ips[] = {
      {"10.1.2.3, 192.168.0.1", "", 167838211},
      {"10.1.2.3:8080", "", 167838211},
      {"", "[::1]:5000", 0},
      {"", "127.0.0.1:5000", 2130706433},
      {"::ffff:10.1.2.3", "", 167838211},
      {"not an address", "127.0.0.1:1", 0},
  };
  for (const auto& c : ips) {
    EXPECT_EQ(ipAsUint32(c.forwarded, c.remote), c.want) << c.forwarded << c.remote;
  }
  // Path and query are joined as they came, without decoding; an empty query adds no "?", and an
  // empty path becomes "/".
  EXPECT_EQ(requestURI({.EscapedPath = "/shirt", .RawQuery = "market=CZ:2"}), "/shirt?market=CZ:2");
  EXPECT_EQ(requestURI({.EscapedPath = "/a%20b"}), "/a%20b");
  EXPECT_EQ(requestURI({}), "/");

  // The limit counts bytes, not characters, and a text shorter than the limit comes back whole.
  EXPECT_EQ(cutUTF8("abc", 5), "abc");
  EXPECT_EQ(cutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(cutUTF8("ab\xC3\xA9", 3), "ab");  // é would be cut in half
  // The literal is split because a hex escape takes every hex digit that follows: "\xACb" would be
  // read as one escape.
  EXPECT_EQ(cutUTF8("a\xE2\x82\xAC"
                    "b",
                    3),
            "a");  // € likewise
  // "a" and the three bytes of the euro sign fill the limit of 4 exactly, so the sign stays and
  // only "b" goes.
  EXPECT_EQ(cutUTF8("a\xE2\x82\xAC"
                    "b",
                    4),
            "a\xE2\x82\xAC");
}

}  // namespace
}  // namespace tessary::session

// The session middleware over real HTTP with the real codec, URL rules and a PrestaShop-shaped
// database.

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cookie/payload.hpp"
#include "e2e/harness.hpp"
#include "session/stack.hpp"
#include "support/testdb.hpp"

namespace tessary::sessiontest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Passes for a person's browser; the robot test replaces it with a crawler's name and with an
// empty string.
constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";

struct Get {
  std::string target;
  std::string method = "GET";
  std::string host = "shop.example";
  std::string cookie;  ///< "name=value" or empty
  std::string userAgent = kBrowser;
  std::string requestID;
  std::string extra;  ///< more header lines, each ending in \r\n
};

// An empty cookie, userAgent or requestID leaves its header out altogether; the robot test relies
// on this to send no User-Agent. extra goes in as it stands, so a piece without its final line
// break would run into the Connection header.
e2e::HttpResponse fetch(const Stack& stack, const Get& g) {
  std::string raw = g.method + " " + g.target + " HTTP/1.1\r\nHost: " + g.host + "\r\n";
  if (!g.cookie.empty())
    raw += "Cookie: " + g.cookie + "\r\n";
  if (!g.userAgent.empty())
    raw += "User-Agent: " + g.userAgent + "\r\n";
  if (!g.requestID.empty())
    raw += "X-Request-Id: " + g.requestID + "\r\n";
  raw += g.extra + "Connection: close\r\n\r\n";
  return e2e::Fetch(stack.Port(), raw);
}

// The value of the cookie a Set-Cookie header writes.
std::string cookieValue(const std::string& setCookie) {
  // For "PrestaShop-a=def50; Path=/" the equals sign is at 12 and the semicolon at 18, so 5
  // characters from 13 give "def50". Without a semicolon the length exceeds the text and substr
  // takes the rest.
  const auto eq = setCookie.find('=');
  const auto semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

std::string cookieName(const std::string& setCookie) {
  return setCookie.substr(0, setCookie.find('='));
}

// The payload PrestaShop would read from a Set-Cookie header, checked as PrestaShop checks it.
cookie::SessionContext readBack(const Stack& stack, const std::string& setCookie) {
  // A cookie that does not decode throws, as there is no record to hand back, while a refused
  // checksum only marks the test failed and lets the remaining checks run. The record is returned
  // as a copy, so it does not depend on the local decoding result.
  auto decoded = stack.Codec().Decode(cookieValue(setCookie));
  if (!decoded)
    throw std::runtime_error("written cookie does not decode: " + decoded.error().Message());
  EXPECT_TRUE(stack.Codec().ChecksumAccepted((*decoded)->Plaintext)) << (*decoded)->Plaintext;
  return **decoded;
}

// A missing key reads as "<absent>", which keeps it apart from a key whose value is empty.
std::string entry(const cookie::SessionContext& s, const char* key) {
  auto it = s.Values.find(key);
  return it == s.Values.end() ? "<absent>" : it->second;
}

// A cookie value for a payload, as PrestaShop writes it (its checksum last).
std::string prestaShopCookie(const Stack& stack, std::string_view entries) {
  // Encodes with the stack's own codec, so the value is readable only to a stack with the same
  // key. The result is dereferenced unchecked: the stack's key has to be one that can encode.
  cookie::SessionContext s;
  auto parsed = cookie::parsePlaintext(entries);
  s.Values = std::move(parsed.Values);
  s.OrderedKeys = std::move(parsed.OrderedKeys);
  return *stack.Codec().Encode(&s);
}

// For responses of the page behind the middleware, which reports the session it was given as a
// JSON object. Anything else, such as a body that is not JSON, makes the parser throw and the test
// fail.
boost::json::object body(const e2e::HttpResponse& r) {
  return boost::json::parse(r.body).as_object();
}

// Each database shape gets a fresh stack, so the row counts start from zero and the unfiltered
// SELECTs below can only return this visitor's row.
TEST(SessionMiddleware, FirstVisitBootstrapsThenTheCookieIsKeptInEveryShape) {
  for (auto shape : {prestashop::Shape::k16, prestashop::Shape::k1730, prestashop::Shape::k821}) {
    SCOPED_TRACE(prestashop::ShapeName(shape));
    Stack stack({.shape = shape});
    auto first = fetch(stack, {.target = "/3-clothes", .host = "shop.example:8080"});
    ASSERT_EQ(first.status, 200);
    const auto setCookies = first.Headers("Set-Cookie");
    ASSERT_EQ(setCookies.size(), 1u);
    const std::string& sc = setCookies[0];
    // The port takes part in deriving the cookie name but is left out of the Domain attribute,
    // which reads shop.example for a Host of shop.example:8080.
    EXPECT_EQ(cookieName(sc), stack.CookieName("shop.example:8080"));
    // Checked without its value, which depends on the time of the request.
    EXPECT_THAT(sc, HasSubstr("; Expires="));
    EXPECT_THAT(sc,
                HasSubstr("; Max-Age=1728000; Path=/; Domain=shop.example; HttpOnly; "
                          "SameSite=Lax"));
    EXPECT_THAT(sc, Not(HasSubstr("Secure")));
    EXPECT_EQ(stack.Count("guest"), 1);
    EXPECT_EQ(stack.Count("connections"), 1);
    const auto written = readBack(stack, sc);
    EXPECT_EQ(entry(written, "id_guest"),
              *testsupport::QuerySQL(stack.Shop().db, "SELECT id_guest FROM ps_guest").at(0).at(0));
    EXPECT_EQ(entry(written, "id_connections"),
              *testsupport::QuerySQL(stack.Shop().db, "SELECT id_connections FROM ps_connections")
                   .at(0)
                   .at(0));
    EXPECT_EQ(entry(written, "iso_code_country"), "US");
    EXPECT_EQ(body(first).at("parse_status"), "anonymous");
    // The page already sees the new guest on the very first visit, although the status is
    // "anonymous": the rows are made and the record completed before the page runs.
    EXPECT_EQ(body(first).at("id_guest"), std::stoll(entry(written, "id_guest")));
    EXPECT_EQ(stack.Count("connections"), 1);
    // The request had no Referer header; the column then holds an empty string.
    EXPECT_EQ(*testsupport::QuerySQL(stack.Shop().db, "SELECT http_referer FROM ps_connections")
                   .at(0)
                   .at(0),
              "");

    // The same visitor again: nothing to add, nothing written.
    auto again = fetch(stack,
                       {.target = "/3-clothes",
                        .host = "shop.example:8080",
                        .cookie = cookieName(sc) + "=" + cookieValue(sc)});
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(again.Headers("Set-Cookie").empty());
    EXPECT_EQ(body(again).at("parse_status"), "decoded");
    EXPECT_EQ(stack.Count("guest"), 1);
    EXPECT_EQ(stack.Count("connections"), 1);
  }
}

// The cookie lacks a guest, so it has to be completed and written again. The checks make sure that
// this adds to the visitor's record instead of starting a new one: cart and creation date stay as
// they came.
TEST(SessionMiddleware, PrestaShopsAnonymousCookieKeepsItsCart) {
  Stack stack;
  // Written by PrestaShop without its statistics module: no guest, no connection, no country.
  const std::string value = prestaShopCookie(
      stack, "date_add|2026-12-21 01:15:36¤id_lang|1¤id_currency|1¤id_cart|6¤checksum|x");
  // Under a name of the family that is not the derived one: the first such cookie is taken and
  // written back under its own name.
  auto r = fetch(stack,
                 {.target = "/3-clothes",
                  .cookie = "PrestaShop-first=" + value + "; PrestaShop-second=junk",
                  .requestID = "keeps-cart"});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(cookieName(r.Header("Set-Cookie")), "PrestaShop-first");
  const auto written = readBack(stack, r.Header("Set-Cookie"));
  EXPECT_EQ(entry(written, "id_cart"), "6");
  EXPECT_EQ(entry(written, "date_add"), "2026-12-21 01:15:36");
  EXPECT_NE(entry(written, "id_guest"), "<absent>");
  EXPECT_EQ(stack.Count("guest"), 1);
  EXPECT_EQ(stack.Count("connections"), 1);
  EXPECT_EQ(body(r).at("cart_id"), 6);
  const std::string log = stack.AccessLine("keeps-cart");
  // A customer missing from the payload is logged as null, not as 0.
  EXPECT_THAT(log, HasSubstr(R"("parse_status":"decoded","customer_id":null,"cart_id":6)"));
}

// The payload has no guest, just as in the anonymous cart test, but here customer and logged are
// set. That is enough for the middleware to make no rows and, as long as nothing else changes, to
// write no cookie.
TEST(SessionMiddleware, LoggedInCookieIsNeverReplaced) {
  Stack stack;
  const std::string name = stack.CookieName("shop.example");
  const std::string value =
      prestaShopCookie(stack,
                       "id_lang|1¤id_currency|1¤id_cart|77¤id_customer|5¤logged|1¤"
                       "email|jane@example.com¤checksum|x");
  auto same =
      fetch(stack, {.target = "/3-clothes", .cookie = name + "=" + value, .requestID = "logged-1"});
  ASSERT_EQ(same.status, 200);
  EXPECT_TRUE(same.Headers("Set-Cookie").empty());
  EXPECT_EQ(stack.Count("guest"), 0);
  EXPECT_THAT(stack.AccessLine("logged-1"), HasSubstr(R"("status":200,)"));
  EXPECT_THAT(stack.AccessLine("logged-1"),
              HasSubstr(R"("parse_status":"decoded","customer_id":5,"cart_id":77})"));

  // A language switch rewrites the cookie with the login intact.
  auto french = fetch(stack, {.target = "/fr/3-clothes", .cookie = name + "=" + value});
  ASSERT_EQ(french.status, 200);
  const auto written = readBack(stack, french.Header("Set-Cookie"));
  // The /fr/ prefix selects language 2, while the cookie said 1; that difference is what causes
  // the rewrite.
  EXPECT_EQ(entry(written, "id_lang"), "2");
  EXPECT_EQ(entry(written, "logged"), "1");
  EXPECT_EQ(entry(written, "id_customer"), "5");
  EXPECT_EQ(entry(written, "id_cart"), "77");
  // Even when the cookie has to be written anyway, a logged-in visitor is not given a guest along
  // the way.
  EXPECT_EQ(entry(written, "id_guest"), "<absent>");
  EXPECT_EQ(stack.Count("guest"), 0);
}

TEST(SessionMiddleware, MarketChoiceWritesTheCookieAndRedirectsWithoutIt) {
  Stack stack;
  // The parameter holds country id, country code and currency id. The code is given in lower case
  // and must end up as "CZ" in the cookie.
  auto r = fetch(stack, {.target = "/3-clothes?x=1&market=56:cz:2", .requestID = "market-1"});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/3-clothes?x=1");
  EXPECT_THAT(r.body, Not(HasSubstr("parse_status")));  // the page did not run
  const auto written = readBack(stack, r.Header("Set-Cookie"));
  EXPECT_EQ(entry(written, "iso_code_country"), "CZ");
  EXPECT_EQ(entry(written, "id_country"), "56");
  EXPECT_EQ(entry(written, "id_currency"), "2");
  EXPECT_THAT(stack.AccessLine("market-1"), HasSubstr(R"("status":303,)"));
  EXPECT_THAT(stack.AccessLine("market-1"),
              HasSubstr(R"("parse_status":"anonymous","customer_id":null,"cart_id":null})"));

  // The same choice again changes nothing: the page renders with the parameter left in place.
  const std::string cookie =
      cookieName(r.Header("Set-Cookie")) + "=" + cookieValue(r.Header("Set-Cookie"));
  // The cookie now holds the choice, and CZ against the earlier cz counts as the same. Redirecting
  // only on a change is what lets this request end in a page.
  auto again = fetch(stack, {.target = "/3-clothes?x=1&market=56:CZ:2", .cookie = cookie});
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.Headers("Set-Cookie").empty());
  EXPECT_EQ(body(again).at("iso_code_country"), "CZ");

  // Targets that would be harmful if copied into Location carelessly. Browsers read a leading
  // double slash as the start of a host name, so it shrinks to one slash; the encoded line break
  // must stay encoded, since a decoded one would begin a new header line.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"//evil.example/3-clothes?market=FR:1", "/evil.example/3-clothes"},
      {"/x%0D%0AInjected:%20y/3-clothes?market=FR:1", "/x%0D%0AInjected:%20y/3-clothes"},
  };
  for (const auto& c : cases) {
    auto moved = fetch(stack, {.target = c.target, .cookie = cookie});
    ASSERT_EQ(moved.status, 303) << c.target;
    EXPECT_EQ(moved.Header("Location"), c.location);
    EXPECT_EQ(moved.Header("Injected"), "");
    // The cookie sent along says CZ, so FR is a real change and the redirect does happen.
    EXPECT_EQ(readBack(stack, moved.Header("Set-Cookie")).Values.at("iso_code_country"), "FR");
  }
}

TEST(SessionMiddleware, OnlyPageViewsOfOurAddressesAreOurs) {
  Stack stack;
  // A form posted to a page's address is the shop's: read, never bootstrapped nor redirected.
  for (std::string target : {"/3-clothes", "/3-clothes?market=CZ:1"}) {
    // The explicit zero length tells the server that the POST has an empty body, so it need not
    // wait for one.
    auto post =
        fetch(stack, {.target = target, .method = "POST", .extra = "Content-Length: 0\r\n"});
    ASSERT_EQ(post.status, 200) << target;
    EXPECT_TRUE(post.Headers("Set-Cookie").empty()) << target;
    EXPECT_EQ(body(post).at("id_guest"), nullptr) << target;
  }
  EXPECT_EQ(stack.Count("guest"), 0);
  EXPECT_EQ(stack.Count("connections"), 0);

  // The counterpart on the same stack: a GET for the same address does get a cookie and a guest,
  // so the zero counts above are due to the method and not to the address.
  auto view = fetch(stack, {.target = "/3-clothes"});
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(stack.Count("guest"), 1);
}

// A named crawler and a missing User-Agent are treated alike. Language and market from the address
// still shape the page, but with no cookie to keep the choice in, the answer is the page itself
// and not a redirect.
TEST(SessionMiddleware, RobotsGetThePageButNoRowsAndNoCookie) {
  Stack stack;
  for (std::string ua : {"Mozilla/5.0 (compatible; Googlebot/2.1)", ""}) {
    auto r = fetch(stack, {.target = "/fr/3-clothes?market=CZ:2", .userAgent = ua});
    ASSERT_EQ(r.status, 200) << ua;
    EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << ua;
    EXPECT_EQ(body(r).at("id_lang"), 2);
    EXPECT_EQ(body(r).at("iso_code_country"), "CZ");
  }
  EXPECT_EQ(stack.Count("guest"), 0);
  EXPECT_EQ(stack.Count("connections"), 0);
}

// /cart is not an address of ours, so even a market parameter leads to no redirect, no rows and no
// cookie. The cases cover the three states a cookie can be read in: missing, unreadable and
// readable.
TEST(SessionMiddleware, PathsTheShopAnswersOnlyReadTheCookie) {
  Stack stack;
  const std::string name = stack.CookieName("shop.example");
  struct Case {
    std::string cookie;
    std::string parseStatus;
  } cases[] = {
      {"", "anonymous"},
      {name + "=zz-not-hex", "invalid"},
      {name + "=" + prestaShopCookie(stack, "id_lang|1¤checksum|x"), "decoded"},
  };
  for (const auto& c : cases) {
    auto r = fetch(stack, {.target = "/cart?market=CZ:2", .cookie = c.cookie});
    ASSERT_EQ(r.status, 200) << c.cookie;
    EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << c.cookie;
    EXPECT_EQ(body(r).at("parse_status"), boost::json::string_view(c.parseStatus));
  }
  EXPECT_EQ(stack.Count("guest"), 0);
}

// A cookie read once is remembered by its text: every request still gets the record of the very
// text it sent, and a page of ours changes only its own copy.
TEST(SessionMiddleware, RememberedCookiesAnswerForTheirOwnTextOnly) {
  Stack stack;
  const std::string name = stack.CookieName("shop.example");
  const std::string visitor =
      name + "=" + prestaShopCookie(stack, "id_lang|1¤id_cart|7¤checksum|x");
  // The second round finds the cookie already remembered. If the French page wrote its language
  // into the remembered record, the /cart request with the same text would report 2 instead of 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto page = fetch(stack, {.target = "/fr/3-clothes", .cookie = visitor});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(body(page).at("id_lang"), 2);
    auto shop = fetch(stack, {.target = "/cart", .cookie = visitor});
    ASSERT_EQ(shop.status, 200);
    EXPECT_EQ(body(shop).at("id_lang"), 1);
    EXPECT_EQ(body(shop).at("cart_id"), 7);
  }
  // More visitors than a thread remembers, twice over: no record answers for another's text.
  std::vector<std::string> cookies;
  // Every cookie holds a different cart number, so an answer taken from another visitor's record
  // shows at once.
  for (int cart = 1; cart <= 150; ++cart) {
    cookies.push_back(name + "=" +
                      prestaShopCookie(stack, "id_cart|" + std::to_string(cart) + "¤checksum|x"));
  }
  // By the second pass the early cookies may have made room for later ones, so this covers reading
  // a text anew as well as finding it remembered.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      auto r = fetch(stack, {.target = "/cart", .cookie = cookies[i]});
      ASSERT_EQ(r.status, 200);
      // Carts were numbered from 1 and the vector counts from 0: cookies[0] must answer with cart
      // 1, cookies[149] with cart 150.
      ASSERT_EQ(body(r).at("cart_id"), static_cast<std::int64_t>(i + 1)) << "pass " << pass;
    }
  }
  // Another Host names the cookie differently; the same text under a name that is not the shop's
  // is no visitor cookie at all.
  auto other = fetch(stack, {.target = "/cart", .host = "other.example", .cookie = visitor});
  EXPECT_EQ(body(other).at("cart_id"), 7);  // found by the family prefix
  // The value after the equals sign is the visitor's, unchanged; only the name differs.
  // Remembering by text must not bypass the check of the name.
  auto foreign = fetch(
      stack, {.target = "/cart", .cookie = "unrelated=" + visitor.substr(visitor.find('=') + 1)});
  EXPECT_EQ(body(foreign).at("parse_status"), "anonymous");
}

TEST(SessionMiddleware, UnreadableCookieOnOurPageIsLeftAloneWithAWarning) {
  Stack stack;
  const std::string name = stack.CookieName("shop.example");
  // The value starts like a real one but cannot be decoded. A new visitor is not made in its
  // place: that would overwrite a cookie the shop might still be able to read.
  auto r = fetch(
      stack,
      {.target = "/3-clothes", .cookie = name + "=def50200deadbeef", .requestID = "unreadable"});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  // On a page of ours an unreadable cookie is reported as "anonymous", whereas on an address the
  // shop answers the status is "invalid".
  EXPECT_EQ(body(r).at("parse_status"), "anonymous");
  EXPECT_EQ(stack.Count("guest"), 0);
  // The log is written in batches: the request's access line comes after the warning.
  (void)stack.AccessLine("unreadable");
  bool warned = false;
  // Only after the access line has arrived is the log known to contain the warning too; searching
  // earlier could miss it.
  for (const auto& line : stack.Lines()) {
    warned = warned || (line.find(R"("level":"WARN","msg":"prestashop cookie decode failed")") !=
                        std::string::npos);
  }
  EXPECT_TRUE(warned);
}

TEST(SessionMiddleware, FailedBootstrapStillServesThePage) {
  Stack stack;
  // Without the table the very first insert of the bootstrap fails, while the rest of the database
  // goes on working.
  stack.Shop().Exec("DROP TABLE ps_guest");
  auto r = fetch(stack, {.target = "/3-clothes", .requestID = "boot-fail"});
  ASSERT_EQ(r.status, 200);
  // No cookie may go out here, as it would have no guest row to refer to.
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  EXPECT_EQ(body(r).at("parse_status"), "anonymous");
  (void)stack.AccessLine("boot-fail");
  bool logged = false;
  for (const auto& line : stack.Lines()) {
    if (line.find(R"("level":"ERROR","msg":"prestashop session bootstrap failed")") !=
        std::string::npos) {
      logged = true;
      // The message has to name the step that failed, not just the bootstrap as a whole.
      EXPECT_THAT(line, HasSubstr("insert guest: "));
    }
  }
  EXPECT_TRUE(logged);
}

TEST(SessionMiddleware, AKeyThatCannotEncodeFailsThePageButNotTheShop) {
  // With this key the server can write rows but no cookie. The two requests show how far that
  // reaches: a page that needs a cookie ends in a 500, while a request for the shop goes through.
  Stack stack({.cookieKey = "def00000not-a-key"});
  auto owned = fetch(stack, {.target = "/3-clothes"});
  EXPECT_EQ(owned.status, 500);
  EXPECT_EQ(owned.body, "{\"error\":\"prestashop cookie encode failed\"}\n");
  EXPECT_TRUE(owned.Headers("Set-Cookie").empty());
  // The cookie carries the ids of the rows, so they are inserted before it is encoded, and a
  // failure at that point does not take them back.
  EXPECT_EQ(stack.Count("guest"), 1);  // rows written before the failure stay
  // The cookie is written out by hand because prestaShopCookie() needs a key that can encode.
  // Reading fails as well, but on this address that only sets the status.
  auto proxied = fetch(
      stack, {.target = "/cart", .cookie = stack.CookieName("shop.example") + "=def50200abcd"});
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(body(proxied).at("parse_status"), "invalid");
}

TEST(SessionMiddleware, ShopCookieSettingsShapeTheHeader) {
  Stack stack(
      {.cookie = {.Path = "/shop/", .LifetimeHours = 0, .SameSite = session::SameSite::None}});
  // An IP address gets no Domain attribute, which would otherwise stand between Path and HttpOnly.
  // The configured SameSite=None becomes Lax over plain HTTP, since browsers refuse None on a
  // cookie without Secure.
  auto plain = fetch(stack, {.target = "/3-clothes", .host = "127.0.0.1:8080"});
  EXPECT_THAT(plain.Header("Set-Cookie"),
              testing::EndsWith("; Path=/shop/; HttpOnly; SameSite=Lax"));
  // X-Forwarded-Proto alone turns the request into a secure one: Secure is added, and with it the
  // configured None can be used.
  auto secure = fetch(stack,
                      {.target = "/3-clothes",
                       .host = "127.0.0.1:8080",
                       .extra = "X-Forwarded-Proto: https\r\n"
                                "X-Forwarded-Host: attacker.example\r\n"});
  EXPECT_THAT(secure.Header("Set-Cookie"),
              testing::EndsWith("; Path=/shop/; Secure; HttpOnly; SameSite=None"));
  // The name follows the Host as received, never the client's X-Forwarded-Host.
  EXPECT_EQ(cookieName(secure.Header("Set-Cookie")), stack.CookieName("127.0.0.1:8080"));
}

// What we write after a bootstrap and a language and market switch, PrestaShop reads: for every
// version and IV of the vectors that real PrestaShop releases wrote.
TEST(SessionMiddleware, PrestaShopAcceptsWhatWeWriteInEveryVersion) {
  std::ifstream in(TESSARY_DATA_DIR "/vectors/prestashop_cookies.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = boost::json::parse(text.str()).as_object();
  // Groups the vectors first by version and IV, then by case name. Each group needs a stack of its
  // own, as both values are part of the stack's configuration.
  std::map<std::pair<std::string, std::string>, std::map<std::string, boost::json::object>> byRun;
  for (const auto& w : doc.at("written").as_array()) {
    const auto& o = w.as_object();
    byRun[{std::string(o.at("ps_version").as_string()), std::string(o.at("cookie_iv").as_string())}]
         [std::string(o.at("case").as_string())] = o;
  }
  // Guards against a loop over too few groups, which would pass while checking next to nothing.
  ASSERT_GE(byRun.size(), 2u);
  for (const auto& [run, cases] : byRun) {
    SCOPED_TRACE(run.first + " " + run.second);
    Stack stack({.version = run.first, .cookieIV = run.second});
    const auto& anonymous = cases.at("anonymous");
    const std::string host(anonymous.at("host").as_string());
    const std::string name(anonymous.at("cookie_name").as_string());
    // The name recorded in the vector must equal the one derived for its host; otherwise the
    // cookie sent below would not be the one under the derived name.
    ASSERT_EQ(stack.CookieName(host), name);
    // Changes language and market in a single request, and expects one redirect whose cookie holds
    // both. Since readBack() also checks the checksum, each use covers the way from a given cookie
    // to one PrestaShop accepts.
    auto switched = [&](const std::string& value) {
      auto r = fetch(
          stack,
          {.target = "/fr/3-clothes?market=56:CZ:2", .host = host, .cookie = name + "=" + value});
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(cookieName(r.Header("Set-Cookie")), name);
      return readBack(stack, r.Header("Set-Cookie"));
    };

    // PrestaShop's own anonymous visitor: kept, completed, switched; no rows.
    auto s = switched(std::string(anonymous.at("value").as_string()));
    // Guest, connection and creation date are the values from the vector. Language 2 comes from
    // /fr/, country and currency from the market parameter.
    EXPECT_EQ(entry(s, "id_guest"), "25");
    EXPECT_EQ(entry(s, "id_connections"), "31");
    EXPECT_EQ(entry(s, "date_add"), "2024-03-09 17:05:00");
    EXPECT_EQ(entry(s, "id_lang"), "2");
    EXPECT_EQ(entry(s, "iso_code_country"), "CZ");
    EXPECT_EQ(entry(s, "id_currency"), "2");
    EXPECT_EQ(entry(s, "id_shop"), "1");
    EXPECT_EQ(stack.Count("guest"), 0);

    // A logged-in customer with a cart keeps both.
    s = switched(std::string(cases.at("logged_in_with_cart").at("value").as_string()));
    EXPECT_EQ(entry(s, "id_cart"), "77");
    EXPECT_EQ(entry(s, "id_customer"), "5");
    EXPECT_EQ(entry(s, "logged"), "1");
    EXPECT_EQ(entry(s, "id_lang"), "2");
    EXPECT_EQ(stack.Count("guest"), 0);

    // An anonymous cart without a guest gets its rows and keeps the cart.
    s = switched(prestaShopCookie(
        stack, "date_add|2024-03-09 17:05:00¤id_lang|1¤id_currency|1¤id_cart|12¤checksum|x"));
    EXPECT_EQ(entry(s, "id_cart"), "12");
    EXPECT_EQ(entry(s, "id_lang"), "2");
    // The first row on this stack: the two visitors before had a guest or a login, and only this
    // one needed a bootstrap.
    EXPECT_EQ(stack.Count("guest"), 1);
    EXPECT_EQ(stack.Count("connections"), 1);
  }
}

TEST(SessionMiddleware, TwoHundredFirstVisitsAtOnceGetTheirOwnGuests) {
  Stack stack;
  constexpr int kVisits = 200;
  // Sized in advance so that every thread writes to its own element and no lock is needed. A
  // failed request leaves its element empty, which the main thread notices after the join.
  std::vector<std::string> setCookies(kVisits);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVisits; ++i) {
    // The index is captured by value because the loop goes on changing it; the stack and the
    // vector are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&stack, &setCookies, i] {
      auto r = fetch(stack, {.target = "/3-clothes"});
      if (r.status == 200)
        setCookies[i] = r.Header("Set-Cookie");
    });
  }
  for (auto& t : threads)
    t.join();
  std::set<std::string> guests;
  std::set<std::string> connections;
  for (const auto& sc : setCookies) {
    ASSERT_FALSE(sc.empty());
    const auto s = readBack(stack, sc);
    guests.insert(entry(s, "id_guest"));
    connections.insert(entry(s, "id_connections"));
  }
  // A set keeps equal ids once, so a guest handed to two visitors would make it smaller than 200.
  EXPECT_EQ(guests.size(), static_cast<std::size_t>(kVisits));
  EXPECT_EQ(connections.size(), static_cast<std::size_t>(kVisits));
  EXPECT_EQ(stack.Count("guest"), kVisits);
  EXPECT_EQ(stack.Count("connections"), kVisits);
  // Each cookie names its own visit: the connection row belongs to the cookie's guest.
  auto pairs =
      testsupport::QuerySQL(stack.Shop().db, "SELECT COUNT(DISTINCT id_guest) FROM ps_connections");
  // The expected text repeats kVisits and has to change along with it.
  EXPECT_EQ(*pairs.at(0).at(0), "200");
}

}  // namespace
}  // namespace tessary::sessiontest

// The session middleware in the real binary, in front of a shop stand-in.

#include <csignal>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "cookie/codec.hpp"
#include "cookie/payload.hpp"
#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "handlers/page_shop.hpp"
#include "proxy/upstream.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture in which each test calls Start itself, because the shop's rows and its DSN must be
// settled before the server process launches. database(), count(), settings() and cookieFor() all
// read what Start stores in env_ and db_; before Start, settings() throws from env_.at on the
// empty map.
class SessionE2E : public ::testing::Test {
 protected:
  // A non-empty shopDSN takes the place of the shop database in the base environment, and setupSQL
  // runs against whichever database was chosen. Both happen before the process starts, so the
  // server cannot read the shop in its earlier state.
  void Start(const std::string& setupSQL = "", const std::string& shopDSN = "") {
    env_ = e2e::BaseEnv("session_e2e");
    if (!shopDSN.empty())
      env_["PRESTASHOP_DB_DSN"] = shopDSN;
    env_["PRESTASHOP_PROXY_TARGET"] = upstream_.URL();
    // Taken after the override above, so database() and count() look at the same shop as the
    // server does. It must also precede the setup SQL, which finds its database through db_.
    db_ = env_.at("PRESTASHOP_DB_DSN");
    if (!setupSQL.empty())
      testsupport::ExecSQL(database(), setupSQL);
    server_ = e2e::ServerProcess::Start({env_});
    ASSERT_TRUE(server_->Running());
  }
  // A clean shutdown is part of every test that got a server: SIGTERM must lead to exit code 0
  // within 15 seconds. server_ is still null when a test stops before the launch.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
  }

  // The shop database of this run, from its DSN "root@unix(SOCKET)/NAME".
  testsupport::TestDatabase database() const {
    testsupport::TestDatabase d;
    // The last slash is the one before the name, whatever slashes the socket path holds:
    // "root@unix(/tmp/s.sock)/shop_1" gives the name "shop_1" and, from between the parentheses,
    // the socket "/tmp/s.sock".
    d.name = db_.substr(db_.rfind('/') + 1);
    d.socket = db_.substr(db_.find('(') + 1, db_.find(')') - db_.find('(') - 1);
    d.unix_dsn = db_;
    return d;
  }
  // Takes the table name without its prefix, so count("guest") reads ps_guest. COUNT(*) yields one
  // row with a non-null number even for an empty table, so the cell can be dereferenced.
  int count(const std::string& table) const {
    return std::stoi(
        *testsupport::QuerySQL(database(), "SELECT COUNT(*) FROM ps_" + table).at(0).at(0));
  }

  // Rebuilds in the test process the configuration the server gets through its environment. Key,
  // IV and proxy target come from the same env_ entries, so a cookie name or value made here
  // matches what the server derives.
  config::Config settings() const {
    config::Config cfg;
    cfg.PrestaShopVersion = std::string(config::kDefaultPrestaShopVersion);
    cfg.PrestaShopShopID = "1";
    cfg.PrestaShopCookieKey = env_.at("PRESTASHOP_COOKIE_KEY");
    cfg.PrestaShopCookieIV = env_.at("PRESTASHOP_COOKIE_IV");
    cfg.PrestaShopProxyTarget = env_.at("PRESTASHOP_PROXY_TARGET");
    return cfg;
  }
  // Returns a whole "name=value" pair for the host shop.example, the Host that get() sends. A
  // cookie made for another host would carry another derived name.
  std::string cookieFor(std::string_view payload) const {
    auto codec = cookie::NewNativeCodec(settings().CookieConfig());
    cookie::SessionContext s;
    auto parsed = cookie::parsePlaintext(payload);
    s.Values = std::move(parsed.Values);
    s.OrderedKeys = std::move(parsed.OrderedKeys);
    return settings().DeriveCookieName("shop.example") + "=" + *codec->Encode(&s);
  }

  // Sends a browser's User-Agent because robots are given neither rows nor a cookie. The id
  // becomes the request id in the log, so it has to be unique within a test for accessLine() to
  // find the right request.
  e2e::HttpResponse get(const std::string& target,
                        const std::string& id,
                        const std::string& cookie = "") {
    std::string raw = "GET " + target +
                      " HTTP/1.1\r\nHost: shop.example\r\n"
                      "User-Agent: Mozilla/5.0 Firefox/120.0\r\nX-Request-Id: " +
                      id + "\r\n";
    // No header at all for an empty cookie, rather than a Cookie header with an empty value.
    if (!cookie.empty())
      raw += "Cookie: " + cookie + "\r\n";
    return e2e::Fetch(server_->Port(), raw + "\r\n");
  }

  // Waits for the request id to appear, then picks the line that also says "request complete",
  // since other log lines may carry the same id. The closing quote in the needle keeps "form-1"
  // from matching "form-10". If nothing is found the result is an empty object, and a caller's
  // at() throws.
  boost::json::object accessLine(const std::string& id) {
    const std::string needle = "\"request_id\":\"" + id + "\"";
    EXPECT_TRUE(server_->WaitForLine(needle, 5s));
    for (const auto& line : server_->Lines()) {
      if (line.find("\"request complete\"") != std::string::npos &&
          line.find(needle) != std::string::npos) {
        return boost::json::parse(line).as_object();
      }
    }
    return {};
  }

  // Built with the fixture, so its URL is known when Start fills the environment. Declared before
  // server_, it is also destroyed after it.
  proxytest::Upstream upstream_;
  std::map<std::string, std::string> env_;
  std::string db_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

// The steps share one server and database, and their order matters: the first request makes the
// only guest row, so the later counts of 1 show that none of the following requests added another.
TEST_F(SessionE2E, OwnedPathsGetASessionProxiedOnesOnlyReadIt) {
  Start();
  // An owned path (a category URL) naming no category here, so the shop stand-in answers it.
  auto first = get("/echo/3-clothes", "first");
  ASSERT_EQ(first.status, 200);
  const std::string sc = first.Header("Set-Cookie");
  EXPECT_THAT(sc, StartsWith(settings().DeriveCookieName("shop.example") + "=def5"));
  // 1728000 seconds are 480 hours, or 20 days.
  EXPECT_THAT(sc,
              HasSubstr("; Max-Age=1728000; Path=/; Domain=shop.example; HttpOnly; "
                        "SameSite=Lax"));
  EXPECT_EQ(count("guest"), 1);
  EXPECT_EQ(count("connections"), 1);
  auto log = accessLine("first");
  // The logged status describes the cookie that came in, not the one written: this request brought
  // none and is "anonymous" although its response sets one.
  EXPECT_EQ(log.at("parse_status"), "anonymous");
  EXPECT_TRUE(log.at("cart_id").is_null());

  auto proxied = get("/echo/cart", "proxied");
  ASSERT_EQ(proxied.status, 200);
  EXPECT_TRUE(proxied.Headers("Set-Cookie").empty());
  auto shopCookies = get("/cookies", "shop-cookies");
  EXPECT_EQ(shopCookies.Headers("Set-Cookie").size(), 3u);  // the shop's own, nothing added
  EXPECT_EQ(count("guest"), 1);

  const std::string loggedIn =
      cookieFor("id_lang|1¤id_currency|1¤id_cart|77¤id_customer|5¤logged|1¤checksum|x");
  auto returning = get("/echo/3-clothes", "returning", loggedIn);
  ASSERT_EQ(returning.status, 200);
  EXPECT_TRUE(returning.Headers("Set-Cookie").empty());
  EXPECT_THAT(returning.body, HasSubstr("Cookie: " + loggedIn));  // passed on to the shop
  log = accessLine("returning");
  EXPECT_EQ(log.at("parse_status"), "decoded");
  EXPECT_EQ(log.at("customer_id"), 5);
  EXPECT_EQ(log.at("cart_id"), 77);

  auto market = get("/echo/3-clothes?market=CZ:1&page=2", "market", loggedIn);
  EXPECT_EQ(market.status, 303);
  // Only the market parameter is dropped from the address; page=2 survives the redirect.
  EXPECT_EQ(market.Header("Location"), "/echo/3-clothes?page=2");
  EXPECT_FALSE(market.Header("Set-Cookie").empty());
  EXPECT_EQ(accessLine("market").at("parse_status"), "anonymous");

  auto unreadable = get("/echo/3-clothes",
                        "unreadable",
                        settings().DeriveCookieName("shop.example") + "=def50200abcdef");
  EXPECT_EQ(unreadable.status, 200);
  EXPECT_TRUE(unreadable.Headers("Set-Cookie").empty());
  // The server is a separate process, so its log line may arrive after the response; hence a wait
  // instead of a single look.
  EXPECT_TRUE(
      server_->WaitForLine(R"("level":"WARN","msg":"prestashop cookie decode failed")", 5s));
  EXPECT_EQ(count("guest"), 1);
}

// Two methods, two targets and two cookie states make eight requests, form-1 to form-8. On a GET
// the market parameter would cause a redirect and the incomplete cookie a rewrite, so both would
// show up here as a changed target or header.
TEST_F(SessionE2E, OtherMethodsAtOurAddressesReachTheShopUntouched) {
  Start();
  // A visitor cookie that a page view would replace: the shop must get it as it came.
  const std::string incomplete = cookieFor("id_lang|1¤checksum|x");
  const std::string form = "id_product=12&qty=1";
  proxytest::Hash formHash;
  formHash.Add(form.data(), form.size());
  int n = 0;
  for (const std::string method : {"POST", "PUT"}) {
    for (const std::string target : {"/echo/3-clothes", "/echo/3-clothes?market=CZ:1"}) {
      for (const std::string& cookie : {std::string(), incomplete}) {
        SCOPED_TRACE(method + " " + target + (cookie.empty() ? "" : " with a cookie"));
        std::string raw = method + " " + target +
                          " HTTP/1.1\r\nHost: shop.example\r\n"
                          "User-Agent: Mozilla/5.0 Firefox/120.0\r\nX-Request-Id: form-" +
                          std::to_string(++n) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " +
                          std::to_string(form.size()) + "\r\n";
        if (!cookie.empty())
          raw += "Cookie: " + cookie + "\r\n";
        auto r = e2e::Fetch(server_->Port(), raw + "\r\n" + form);
        ASSERT_EQ(r.status, 200);
        EXPECT_THAT(r.body, StartsWith(method + " " + target + "\n"));
        EXPECT_THAT(r.body,
                    HasSubstr("\nbody-length: " + std::to_string(form.size()) +
                              "\nbody-hash: " + std::to_string(formHash.h) + "\n"));
        if (cookie.empty()) {
          EXPECT_THAT(r.body, Not(HasSubstr("\nCookie:")));
        } else {
          // The line breaks on both sides pin the whole header line, so a cookie appended to the
          // visitor's own would fail the match.
          EXPECT_THAT(r.body, HasSubstr("\nCookie: " + cookie + "\n"));
        }
        EXPECT_TRUE(r.Headers("Set-Cookie").empty());
      }
    }
  }
  EXPECT_EQ(count("guest"), 0);
  EXPECT_EQ(count("connections"), 0);
}

TEST_F(SessionE2E, APageTheShopAnswersAfterAllGetsTheVisitorWeMade) {
  Start();
  const std::string name = settings().DeriveCookieName("shop.example");
  auto codec = cookie::NewNativeCodec(settings().CookieConfig());
  // Addresses of our pages naming no product or category of this shop: the stand-in answers.
  const struct {
    // In the third case the browser sends "a=1; {}; b=2" with our cookie in the middle, and the
    // shop must receive the new cookie in that same place, between before and after. The first two
    // send no cookie, yet the shop is still asked with the new one.
    std::string target;
    std::string cookies;  // what the browser sends, {} standing for our cookie
    std::string before, after;
  } cases[] = {
      {"/echo/99-gone.html", "", "", ""},
      {"/echo/3-clothes", "", "", ""},
      {"/echo/3-clothes?page=2", "a=1; {}; b=2", "a=1; ", "; b=2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Rows pile up over the cases, so each one measures from its own start: 0, 1, then 2 guests.
    // Connections grow in step, which is why the same number serves for both tables.
    const int guests = count("guest");
    std::string cookies = c.cookies;
    if (const auto at = cookies.find("{}"); at != std::string::npos)
      cookies.replace(at, 2, cookieFor("id_lang|1¤checksum|x"));  // to be completed
    auto r = get(c.target, "fallback-" + std::to_string(++n), cookies);
    ASSERT_EQ(r.status, 200);
    ASSERT_THAT(r.body, StartsWith("GET " + c.target + "\n"));
    ASSERT_EQ(r.Headers("Set-Cookie").size(), 1u);
    const std::string sc = r.Header("Set-Cookie");
    const std::string written = sc.substr(0, sc.find(';'));
    ASSERT_THAT(written, StartsWith(name + "="));

    // The shop is asked with the cookie the browser holds from now on, and no other of its name.
    EXPECT_THAT(r.body, HasSubstr("\nCookie: " + c.before + written + c.after + "\n"));
    // One visitor: the guest and connection in that cookie are the rows just made.
    EXPECT_EQ(count("guest"), guests + 1);
    EXPECT_EQ(count("connections"), guests + 1);
    // The extra 1 skips the equals sign, leaving the bare value for the codec.
    auto decoded = codec->Decode(written.substr(name.size() + 1));
    ASSERT_TRUE(decoded.has_value());
    const auto newest = testsupport::QuerySQL(
        database(), "SELECT MAX(id_guest), MAX(id_connections) FROM ps_connections");
    EXPECT_EQ((*decoded)->Values.at("id_guest"), *newest.at(0).at(0));
    EXPECT_EQ((*decoded)->Values.at("id_connections"), *newest.at(0).at(1));
  }
}

// Both settings come from the shop's own tables: physical_uri becomes the Path, and a lifetime of
// 0 leaves out Max-Age and Expires, which makes it a cookie that ends with the browser session.
TEST_F(SessionE2E, CookieFollowsTheShopsURLAndLifetime) {
  Start(
      "UPDATE ps_shop_url SET physical_uri = '/shop/';"
      "INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
      "('PS_COOKIE_LIFETIME_FO', '0', NOW(), NOW())");
  auto r = get("/echo/3-clothes", "settings");
  ASSERT_EQ(r.status, 200);
  const std::string sc = r.Header("Set-Cookie");
  EXPECT_THAT(sc, HasSubstr("; Path=/shop/; Domain=shop.example; HttpOnly; SameSite=Lax"));
  EXPECT_THAT(sc, Not(HasSubstr("Max-Age")));
  EXPECT_THAT(sc, Not(HasSubstr("Expires")));
}

TEST_F(SessionE2E, RenderedPagesFollowTheMarketChoice) {
  // A second shop database with page content, handed to Start in place of the base one, so that
  // the server renders the category itself instead of passing the request on.
  const auto pageShop = pagetest::CreatePageShop("session_pages");
  Start("", pageShop.unix_dsn);
  auto first = get("/cs/3-clothes?market=9%3ACZ%3A2", "pick");
  ASSERT_EQ(first.status, 303);
  // The parameter decodes to 9:CZ:2. It was the only one, so the question mark goes with it.
  EXPECT_EQ(first.Header("Location"), "/cs/3-clothes");
  const std::string sc = first.Header("Set-Cookie");
  ASSERT_FALSE(sc.empty());
  EXPECT_EQ(count("guest"), 1);

  auto page = get("/cs/3-clothes", "page", sc.substr(0, sc.find(';')));
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.Header("Content-Type"), StartsWith("text/html"));
  EXPECT_TRUE(page.Headers("Set-Cookie").empty());
  // This address has no market parameter, so the CZ in the page can only come from the cookie
  // written by the redirect.
  EXPECT_THAT(page.body, HasSubstr("<span class=\"locale-picker__code\">CZ</span>"));
  EXPECT_EQ(accessLine("page").at("parse_status"), "decoded");
}

}  // namespace
}  // namespace tessary

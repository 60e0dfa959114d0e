// One visitor's way through the demo shop, end to end: the real binary on the demo catalogue in a
// fresh database, the demo's stand-in for PrestaShop behind it, and a client that keeps cookies
// like a browser. Every step checks the status, the page's key elements and what the cookie says.

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/shop_data.hpp"
#include "demo/standin.hpp"
#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "e2e/journey_html.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kBrowser =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

// A decoded cookie, as `tessary cookie decode` describes it.
struct Decoded {
  boost::json::object json;
  std::map<std::string, std::string> entries;
  [[nodiscard]] std::string Entry(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? std::string("<missing>") : it->second;
  }
  [[nodiscard]] std::string Field(std::string_view key) const {
    return boost::json::serialize(json.at(key));
  }
};

// An element's text, or a marker that fails any comparison with page text.
std::string textOf(const e2e::html::Node* n) {
  return n == nullptr ? std::string("<no such element>") : n->Text();
}
std::string attrOf(const e2e::html::Node* n, std::string_view name) {
  return n == nullptr ? std::string("<no such element>") : n->Attr(name);
}

// A page, parsed, with the response it came in.
struct Page {
  e2e::HttpResponse res;
  std::unique_ptr<e2e::html::Node> doc;
  [[nodiscard]] std::string H1() const { return textOf(doc->First("h1")); }
  [[nodiscard]] bool Shows(std::string_view text) const {
    return doc->Text().find(text) != std::string::npos;
  }
  // The hrefs of the page's links, or of those with class `cls`.
  [[nodiscard]] std::vector<std::string> Links(std::string_view cls = {}) const {
    std::vector<std::string> out;
    for (const auto* a : doc->All("a", cls)) {
      out.push_back(a->Attr("href"));
    }
    return out;
  }
  // The link of the language or market picker whose visible label is `label`.
  [[nodiscard]] std::string PickerLink(std::string_view label) const {
    for (const auto* a : doc->All("a", "locale-picker__item")) {
      if (textOf(a->First("span")) == label) {
        return a->Attr("href");
      }
    }
    return "<no picker link " + std::string(label) + ">";
  }
};

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = e2e::BaseEnv("journey");
    // The demo shop in its own database, loaded as the demo loads it.
    const auto shop = testsupport::CreateDatabase("journey_shop");
    testsupport::ExecSQL(shop, demo::SQL(catalog_));
    env_["PRESTASHOP_DB_DSN"] = shop.unix_dsn;
    env_["PRESTASHOP_VERSION"] = "8.2.1";

    standin_ = std::make_unique<demo::StandIn>(catalog_, "", "127.0.0.1", 0);
    standinThread_ = std::thread([s = standin_.get()] { s->Run(); });
    env_["PRESTASHOP_PROXY_TARGET"] = "http://127.0.0.1:" + std::to_string(standin_->Port());

    server_ = e2e::ServerProcess::Start({env_});
    ASSERT_TRUE(server_->Running());
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
    standin_->Stop();
    standinThread_.join();
  }

  // A browser's GET: the jar's cookies go out, Set-Cookie comes back into the jar.
  Page Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(server_->Port()) + "\r\nUser-Agent: " + std::string(kBrowser) +
                      "\r\nAccept: text/html\r\n";
    if (!jar_.empty()) {
      std::string cookies;
      for (const auto& [name, value] : jar_) {
        cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
      }
      req += "Cookie: " + cookies + "\r\n";
    }
    req += "\r\n";
    Page page{e2e::Fetch(server_->Port(), req), nullptr};
    for (const auto& set : page.res.Headers("Set-Cookie")) {
      const auto eq = set.find('=');
      const auto semi = set.find(';');
      jar_[set.substr(0, eq)] = set.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    }
    page.doc = e2e::html::Parse(page.res.body);
    return page;
  }

  Decoded Decode(const std::string& value) {
    auto r = e2e::RunCommand({"cookie", "decode"}, env_, server_->Workdir(), value);
    EXPECT_EQ(r.status, 0) << r.err;
    Decoded d;
    d.json = boost::json::parse(r.out).as_object();
    for (const auto& pair : d.json.at("entries").as_array()) {
      const auto& kv = pair.as_array();
      d.entries[std::string(kv.at(0).as_string())] = std::string(kv.at(1).as_string());
    }
    return d;
  }

  // The one shop cookie in the jar.
  std::pair<std::string, std::string> ShopCookie() {
    EXPECT_EQ(jar_.size(), 1u);
    if (jar_.empty()) {
      return {};
    }
    return {jar_.begin()->first, jar_.begin()->second};
  }

  const demo::Catalog catalog_ = demo::Build();
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> jar_;
  std::unique_ptr<demo::StandIn> standin_;
  std::thread standinThread_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

TEST_F(Journey, AVisitorBrowsesSwitchesLanguageAndMarketVisitsTheShopAndLogsIn) {
  const demo::Category& clothing = *catalog_.FindCategory(3);
  const std::string categoryPath = demo::CategoryPath(catalog_, clothing, "en");

  // 1. First visit, a category page: a new anonymous session in a new cookie.
  const Page category = Get(categoryPath);
  ASSERT_EQ(category.res.status, 200) << category.res.body;
  ASSERT_EQ(category.res.Headers("Set-Cookie").size(), 1u);
  const std::string setCookie = category.res.Header("Set-Cookie");
  EXPECT_THAT(setCookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(setCookie, HasSubstr("Path=/"));
  auto [cookieName, firstValue] = ShopCookie();
  EXPECT_THAT(cookieName, StartsWith("PrestaShop-"));
  {
    const Decoded d = Decode(firstValue);
    EXPECT_EQ(d.Field("parse_status"), "\"decoded\"");
    EXPECT_EQ(d.Field("logged_in"), "false");
    EXPECT_EQ(d.Field("checksum_ok"), "true");
    EXPECT_EQ(d.Entry("id_lang"), "1");
    EXPECT_EQ(d.Entry("id_currency"), "1");
    EXPECT_EQ(d.Entry("iso_code_country"), "FR");
    EXPECT_NE(d.Entry("id_guest"), "<missing>");
    EXPECT_NE(d.Entry("id_connections"), "<missing>");
  }
  EXPECT_EQ(attrOf(category.doc->First("html"), "lang"), "en");
  EXPECT_EQ(category.H1(), "Clothing");
  EXPECT_TRUE(category.Shows("Guest session"));
  // The shop's own name in the brand mark, and its three top categories in the menu.
  EXPECT_THAT(textOf(category.doc->First("a", "brand-mark")), HasSubstr(catalog_.shop_name));
  for (const auto* top : catalog_.Children(2)) {
    EXPECT_THAT(category.Links(), ::testing::Contains(demo::CategoryPath(catalog_, *top, "en")))
        << top->name.en;
  }
  // A full first page of cards (the category lists more), each linking to its product under this
  // category's path.
  const auto listed = catalog_.Listed(clothing.id);
  ASSERT_GT(listed.size(), 48u);
  const auto cards = category.doc->All("article");
  ASSERT_EQ(cards.size(), 48u);
  EXPECT_TRUE(category.Shows("Products loaded: 48"));
  std::vector<std::string> cardLinks;
  for (const auto* card : cards) {
    const auto* view = card->First("a");
    ASSERT_NE(view, nullptr);
    cardLinks.push_back(view->Attr("href"));
  }
  const demo::Product& first = *listed.front();
  const std::string productPath = "/en/clothing/" + std::to_string(first.id) + "-" +
                                  first.slug.en + ".html";
  EXPECT_EQ(cardLinks.front(), productPath);
  for (const auto& link : cardLinks) {
    EXPECT_THAT(link, StartsWith("/en/clothing/"));
  }

  // 2. A product from the grid: the session is unchanged, so no cookie is written.
  const Page product = Get(cardLinks.front());
  ASSERT_EQ(product.res.status, 200) << product.res.body;
  EXPECT_TRUE(product.res.Headers("Set-Cookie").empty());
  EXPECT_EQ(product.H1(), first.name.en);
  EXPECT_TRUE(product.Shows(fmt::format("{:.2f}", first.price)));
  const demo::Category& leaf = *catalog_.FindCategory(first.category);
  EXPECT_THAT(product.Links(), ::testing::Contains(demo::CategoryPath(catalog_, leaf, "en")));
  // Its cover comes from the shop through the server.
  const auto* cover = product.doc->First("img");
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(cover->Attr("src"), demo::ImagePath(first.cover, "large_default"));
  EXPECT_EQ(cover->Attr("alt"), first.name.en);
  const Page image = Get(cover->Attr("src"));
  EXPECT_EQ(image.res.status, 200);
  EXPECT_EQ(image.res.Header("Content-Type"), "image/svg+xml");

  // 3. The French link: same product, French page, the language in a rewritten cookie.
  const std::string french = product.PickerLink(catalog_.languages.at(1).name);
  EXPECT_EQ(french, "/fr/clothing/" + std::to_string(first.id) + "-" + first.slug.en + ".html");
  const Page fr = Get(french);
  ASSERT_EQ(fr.res.status, 200) << fr.res.body;
  EXPECT_EQ(fr.res.Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(attrOf(fr.doc->First("html"), "lang"), "fr");
  EXPECT_EQ(fr.H1(), first.name.fr);
  EXPECT_THAT(fr.Links(), ::testing::Contains(demo::CategoryPath(catalog_, leaf, "fr")));
  for (const auto* item : fr.doc->All("a", "desktop-nav__link")) {
    EXPECT_THAT(item->Attr("href"), StartsWith("/fr/"));
  }
  {
    const auto [name, value] = ShopCookie();
    EXPECT_EQ(name, cookieName);
    const Decoded d = Decode(value);
    EXPECT_EQ(d.Entry("id_lang"), "2");
    EXPECT_EQ(d.Field("language_id"), "2");
    EXPECT_EQ(d.Field("checksum_ok"), "true");
  }

  // 4. The market switch to the United Kingdom: 303 back to the page, pounds in the cookie.
  const demo::Country& uk = catalog_.countries.at(1);
  const std::string market = fr.PickerLink(uk.name.fr);
  EXPECT_EQ(market, french + "?market=17%3AGB%3A2");
  const Page switched = Get(market);
  ASSERT_EQ(switched.res.status, 303);
  EXPECT_EQ(switched.res.Header("Location"), french);
  EXPECT_EQ(switched.res.Headers("Set-Cookie").size(), 1u);
  const auto [name, marketValue] = ShopCookie();
  {
    const Decoded d = Decode(marketValue);
    EXPECT_EQ(d.Entry("iso_code_country"), "GB");
    EXPECT_EQ(d.Entry("id_country"), "17");
    EXPECT_EQ(d.Entry("id_currency"), "2");
    EXPECT_EQ(d.Field("currency_id"), "2");
    EXPECT_EQ(d.Entry("id_lang"), "2");
    EXPECT_EQ(d.Field("checksum_ok"), "true");
  }
  const Page after = Get(switched.res.Header("Location"));
  ASSERT_EQ(after.res.status, 200);
  EXPECT_TRUE(after.res.Headers("Set-Cookie").empty());
  EXPECT_EQ(textOf(after.doc->First("span", "locale-picker__value")), uk.name.fr);

  // 5. A page of the shop itself: proxied, and the shop gets exactly the browser's cookie.
  const Page shopPage = Get("/fr/commande?step=1");
  ASSERT_EQ(shopPage.res.status, 200);
  EXPECT_TRUE(shopPage.res.Headers("Set-Cookie").empty());
  EXPECT_EQ(shopPage.H1(), "The shop's own page");
  EXPECT_EQ(textOf(shopPage.doc->First("pre")), cookieName + "=" + marketValue);

  // 6. A logged-in customer with a cart of three items, in a cookie made by the operator command.
  const std::string entries = fmt::format(
      R"({{"entries": [["date_add", "2024-05-01 10:00:00"], ["id_lang", "1"],
          ["id_currency", "1"], ["id_guest", "1"], ["id_connections", "1"],
          ["id_customer", "{0}"], ["customer_lastname", "{1}"], ["customer_firstname", "{2}"],
          ["logged", "1"], ["passwd", "$2y$10$demo"], ["email", "{3}"], ["id_cart", "{4}"]]}})",
      catalog_.customer_id, catalog_.customer_last, catalog_.customer_first,
      catalog_.customer_email, catalog_.cart_id);
  const auto encoded = e2e::RunCommand({"cookie", "encode"}, env_, server_->Workdir(), entries);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  std::string loggedIn = encoded.out;
  while (!loggedIn.empty() && (loggedIn.back() == '\n' || loggedIn.back() == '\r')) {
    loggedIn.pop_back();
  }
  {
    const Decoded d = Decode(loggedIn);
    EXPECT_EQ(d.Field("logged_in"), "true");
    EXPECT_EQ(d.Field("customer_id"), std::to_string(catalog_.customer_id));
    EXPECT_EQ(d.Field("cart_id"), std::to_string(catalog_.cart_id));
  }
  jar_[cookieName] = loggedIn;
  const Page mine = Get(productPath);
  ASSERT_EQ(mine.res.status, 200) << mine.res.body;
  // Nothing to change for a logged-in visitor on an English page: the cookie stays as it is.
  EXPECT_TRUE(mine.res.Headers("Set-Cookie").empty());
  EXPECT_EQ(jar_.at(cookieName), loggedIn);
  EXPECT_TRUE(mine.Shows(catalog_.customer_first + " " + catalog_.customer_last));
  EXPECT_FALSE(mine.Shows("Guest session"));
  EXPECT_TRUE(mine.Shows("Cart items: 3"));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST_F(Journey, APageBehindAPipelinedPostWithALateBodyIsAnswered) {
  // Two POSTs for the shop, the second's body late, then one of our product pages on the same
  // connection: the page must come back whole after both of the shop's answers.
  const demo::Product& product = *catalog_.Listed(3).front();
  const std::string path =
      "/en/clothing/" + std::to_string(product.id) + "-" + product.slug.en + ".html";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto got = e2e::Exchange(
        server_->Port(),
        e2e::LateBodyPipeline("/module/cart", e2e::PatternedBody(10, i), "/module/cart",
                              e2e::PatternedBody(3000, i + 1),
                              "GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n"
                                              "Connection: close\r\n\r\n"),
        10s);
    auto responses = e2e::ParseResponses(got.data);
    ASSERT_EQ(responses.size(), 3u) << got.data.substr(0, 400);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(responses[1].status, 200);
    ASSERT_EQ(responses[2].status, 200);
    auto doc = e2e::html::Parse(responses[2].body);
    EXPECT_EQ(textOf(doc->First("h1")), product.name.en);
  }
}

}  // namespace
}  // namespace tessary

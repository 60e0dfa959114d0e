// The demo shop's data as MariaDB holds it, and its stand-in shop over HTTP.

#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/shop_data.hpp"
#include "demo/standin.hpp"
#include "e2e/harness.hpp"
#include "e2e/journey_html.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

using ::testing::HasSubstr;

std::string one(const testsupport::TestDatabase& db, const std::string& sql) {
  const auto rows = testsupport::QuerySQL(db, sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? "<none>" : *rows[0][0];
}

TEST(DemoData, LoadsAsAPrestaShop8ShopOfTheAdvertisedShape) {
  const auto db = testsupport::CreateDatabase("demo_data");
  testsupport::ExecSQL(db, demo::SQL(demo::Build()));

  // Several counts depend on each other: 14 categories plus Root and Home make 16, times two
  // languages gives 32 category texts, and 152 products times two gives 304 descriptions. Adding a
  // language or a product to the demo data therefore changes more than one row here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT COUNT(*) FROM ps_lang WHERE active = 1", "2"},
      {"SELECT GROUP_CONCAT(iso_code ORDER BY id_lang) FROM ps_lang", "en,fr"},
      {"SELECT COUNT(*) FROM ps_country WHERE active = 1 AND id_currency > 0", "3"},
      {"SELECT COUNT(*) FROM ps_currency_lang", "6"},
      // Root, Home, and every other category below Home, at most three levels deep.
      {"SELECT COUNT(*) FROM ps_category WHERE id_category > 2", "14"},
      {"SELECT MAX(level_depth) FROM ps_category", "4"},
      {"SELECT COUNT(*) FROM ps_category c LEFT JOIN ps_category p ON p.id_category = c.id_parent "
       "WHERE c.id_category > 2 AND p.level_depth <> c.level_depth - 1",
       "0"},
      {"SELECT COUNT(*) FROM ps_category_lang", "32"},
      {"SELECT COUNT(*) FROM ps_product WHERE active = 1", "152"},
      {"SELECT COUNT(*) FROM ps_product_lang WHERE description LIKE '<p>%</ul>' AND name <> ''",
       "304"},
      {"SELECT COUNT(DISTINCT id_product) FROM ps_image WHERE cover = 1", "152"},
      // Every product sits in its default category.
      {"SELECT COUNT(*) FROM ps_product p JOIN ps_category_product cp ON "
       "cp.id_product = p.id_product AND cp.id_category = p.id_category_default",
       "152"},
      // Slugs are unique per language, as friendly URLs need.
      {"SELECT COUNT(*) FROM (SELECT 1 FROM ps_product_lang GROUP BY id_lang, link_rewrite "
       "HAVING COUNT(*) > 1) d",
       "0"},
      {"SELECT value FROM ps_configuration WHERE name = 'PS_SHOP_NAME'", "Maison Lumen"},
      {"SELECT value FROM ps_configuration WHERE name = 'PS_SHOP_EMAIL'",
       "hello@maison-lumen.example"},
      {"SELECT COUNT(*) FROM ps_configuration WHERE name = 'PS_SHOP_PHONE'", "1"},
      {"SELECT SUM(quantity) FROM ps_cart_product WHERE id_cart = 1", "3"},
  };
  for (const auto& [sql, want] : cases) {
    EXPECT_EQ(one(db, sql), want) << sql;
  }
}

// Accented letters fall back to their base letter, and a run of other characters becomes one
// hyphen, with none left at either end: " & " in "Home & Living" gives a single hyphen, and the
// final "!" gives none.
TEST(DemoData, SlugsAreLowerCaseASCII) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Vêtements", "vetements"},
      {"Home & Living", "home-living"},
      {"Affiches d'art", "affiches-d-art"},
      {"  Écharpe  en cachemire!", "echarpe-en-cachemire"},
      {"Crew-neck sweater", "crew-neck-sweater"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(demo::Slug(in), want) << in;
  }
}

// The stand-in's pages and the product descriptions both escape with this; a text that the HTML
// reader gets back unchanged is safe in element text and in quoted attributes alike.
TEST(DemoData, EscapeHTMLCoversTextAndAttributes) {
  // Holds all five characters that get escaped, plus a non-ASCII letter that must pass through
  // unchanged.
  const std::string raw = "Tom & Jerry's \"<best>\" caf\u00e9";
  const std::string escaped = demo::EscapeHTML(raw);
  EXPECT_EQ(escaped, "Tom &amp; Jerry&#39;s &quot;&lt;best&gt;&quot; caf\u00e9");
  for (const std::string& html : {"<p>" + escaped + "</p>", "<a title=\"" + escaped + "\"></a>",
                                  "<a title='" + escaped + "'></a>"}) {
    const auto doc = e2e::html::Parse(html);
    // The second character of the markup tells the samples apart: "<p>" carries the text as
    // content, "<a " carries it in its title, once in double and once in single quotes.
    const auto* node = doc->First(html[1] == 'p' ? "p" : "a");
    ASSERT_NE(node, nullptr) << html;
    EXPECT_EQ(html[1] == 'p' ? node->Text() : node->Attr("title"), raw) << html;
  }
}

// Gives each test its own running shop. Run occupies a thread until Stop is called, so the test
// body can send requests from the main thread meanwhile.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { shop_.Run(); });
  }
  void TearDown() override {
    shop_.Stop();
    // Stop has to come first, or this would wait on a server still running. The join cannot be
    // left out either, because destroying a joinable std::thread ends the program.
    thread_.join();
  }
  // `extra` holds complete header lines, each with its own CRLF; the CRLF added after it is the
  // blank line that ends the request head.
  e2e::HttpResponse get(const std::string& target, const std::string& extra = "") {
    return e2e::Fetch(shop_.Port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }

  // Declared before shop_ because members are built in declaration order and shop_ is constructed
  // from it.
  const demo::Catalog catalog_ = demo::Build();
  // Port 0 lets the system choose a free port, so requests must ask Port() for it. The URL is only
  // the base of the links and not the address the server listens on.
  demo::StandIn shop_{catalog_, "http://127.0.0.1:8080", "127.0.0.1", 0};
  std::thread thread_;
};

TEST_F(StandIn, HomeLinksEveryCategoryInBothLanguagesThroughTheFront) {
  for (const bool proxied : {false, true}) {
    const auto res = get("/", proxied ? "X-Forwarded-Host: shop.example\r\n" : "");
    ASSERT_EQ(res.status, 200);
    const auto doc = e2e::html::Parse(res.body);
    std::set<std::string> links;
    for (const auto* a : doc->All("a", "category")) {
      links.insert(a->Attr("href"));
    }
    // Behind a front, links are bare paths, so the browser stays on the host it asked for; without
    // one they carry the configured base URL.
    const std::string base = proxied ? "" : "http://127.0.0.1:8080";
    // Root and Home get no link, hence the 2 taken off: 14 categories in two languages make 28.
    // Together with the lookups below, the exact size also rules out stray links.
    EXPECT_EQ(links.size(), 2 * (catalog_.categories.size() - 2));
    for (const auto& c : catalog_.categories) {
      if (c.depth < 2) {
        continue;
      }
      for (const auto& l : catalog_.languages) {
        EXPECT_TRUE(links.contains(base + demo::CategoryPath(catalog_, c, l.iso))) << c.name.en;
      }
    }
    EXPECT_FALSE(doc->All("a", "product").empty());
  }
}

TEST_F(StandIn, ServesACoverForEveryProductAndNothingElse) {
  const auto& p = catalog_.products.at(41);
  // An image's folders are the digits of its number, so 1042 belongs under /1/0/4/2/; the path
  // that stops at /1/0/4/ must not be served.
  const struct {
    std::string target;
    int status;
    std::string type;
  } cases[] = {
      {demo::ImagePath(p.cover, "large_default"), 200, "image/svg+xml"},
      {demo::ImagePath(p.cover, "home_default"), 200, "image/svg+xml"},
      {"/img/p/1/0/4/1042-large_default.jpg", 404, "text/plain; charset=utf-8"},  // folders wrong
      {demo::ImagePath(99999, "large_default"), 404, "text/plain; charset=utf-8"},
      {"/img/p/../../etc/passwd", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.target;
    if (c.status == 200) {
      EXPECT_THAT(res.body, HasSubstr("<svg"));
      // The product's own name shows that the picture was made for it and is not a shared
      // placeholder.
      EXPECT_THAT(res.body, HasSubstr(p.name.en));
    }
  }
}

TEST_F(StandIn, AnyOtherPageShowsTheCookieItReceivedEscaped) {
  const auto res = get("/cart?action=show", "Cookie: PrestaShop-abc=12<b>ef; other=1\r\n");
  ASSERT_EQ(res.status, 200);
  // Checks the raw bytes for the escaped form; the parsed page below must then give back the
  // header exactly as sent.
  EXPECT_THAT(res.body, HasSubstr("PrestaShop-abc=12&lt;b&gt;ef; other=1"));
  const auto doc = e2e::html::Parse(res.body);
  ASSERT_NE(doc->First("pre"), nullptr);
  EXPECT_EQ(doc->First("pre")->Text(), "PrestaShop-abc=12<b>ef; other=1");
  ASSERT_NE(doc->First("dd"), nullptr);
  EXPECT_EQ(doc->First("dd")->Text(), "GET");
}

}  // namespace
}  // namespace tessary

// The product and category pages through the real HTTP server, dispatcher, services, database
// and render engine, with the shop stand-in behind the proxy.

#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handlers/page_harness.hpp"
#include "handlers/page_shop.hpp"

namespace tessary {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using pagetest::Link;
using pagetest::Pages;
using pagetest::View;

std::string errorOf(const e2e::HttpResponse& r) {
  return std::string(boost::json::parse(r.body).as_object().at("error").as_string());
}

class PagesTest : public ::testing::Test {
 protected:
  Pages pages_{"pages"};
};

TEST_F(PagesTest, ProductPageForGuestsCustomersAndCarts) {
  const struct {
    const char* session;
    const char* visitor;  // the header's visitor line
    const char* cart;     // nullptr: no cart line
  } cases[] = {
      {"", "Guest session", nullptr},
      {"customer=7", "Ada Lovelace", nullptr},
      {"customer=99", "Guest session", nullptr},  // a customer id without a row
      {"cart=9", "Guest session", "Cart items: 5"},
      {"customer=7;cart=9", "Ada Lovelace", "Cart items: 5"},
      {"cart=10", "Guest session", "Cart items: 0"},  // a cart without lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto r = pages_.Get("/clothes/12-shirt.html",
                        std::string("X-Test-Session: ") + c.session + "\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.Header("Content-Type"), StartsWith("text/html"));
    auto page = View(r.body);
    EXPECT_EQ(page.title, "Shirt");
    EXPECT_THAT(page.text, HasSubstr(c.visitor));
    if (c.cart != nullptr) {
      EXPECT_THAT(page.text, HasSubstr(c.cart));
    } else {
      EXPECT_THAT(page.text, Not(HasSubstr("Cart items")));
    }
    // The category link, under no prefix (the path has no language segment).
    const auto category = page.root->FindAll([](const testdom::Node& n) {
      return n.tag == "a" && n.Attr("href") == "/3-clothes";
    });
    EXPECT_FALSE(category.empty());
  }
  EXPECT_EQ(pages_.Upstream().Accepted(), 0u);
}

TEST_F(PagesTest, CategoryPageCardsAndVisitors) {
  const struct {
    const char* session;
    const char* visitor;
  } cases[] = {
      {"", "Guest session"},
      {"customer=7;cart=9", "Ada Lovelace"},
      {"customer=99;cart=10", "Guest session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto r = pages_.Get("/3-clothes", std::string("X-Test-Session: ") + c.session + "\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = View(r.body);
    EXPECT_EQ(page.title, "Clothes");
    // The disabled product has no card; the card links carry the category's slug.
    EXPECT_THAT(page.cards, ElementsAre(Link{"Shirt", "/clothes/12-shirt-4006381333931.html"}));
    EXPECT_EQ(page.prev, "");
    EXPECT_EQ(page.next, "");
  }
}

TEST_F(PagesTest, FailedLookupsAnswerInThePagesOrder) {
  // Each case hides tables (renamed away, then back) so that those lookups fail.
  const struct {
    const char* name;
    std::vector<const char*> tables;
    const char* session;
    int product_status;
    const char* product_error;  // the message, or the start of it
    const char* category_error;
  } cases[] = {
      {"product/category", {"product_shop"}, "", 500, "internal server error",
       "category query failed: "},
      {"customer", {"customer"}, "customer=7", 500, "internal server error",
       "customer query failed: "},
      {"cart", {"cart_product"}, "cart=9", 500, "internal server error", "cart query failed: "},
      {"menu", {"shop"}, "", 500, "menu query failed: ", "menu query failed: "},
      {"locale", {"country"}, "", 500, "locale query failed: ", "locale query failed: "},
      // Several at once: the first in the page's order decides.
      {"cart before menu", {"cart_product", "shop"}, "cart=9", 500, "internal server error",
       "cart query failed: "},
      {"customer before locale", {"customer", "country"}, "customer=7", 500,
       "internal server error", "customer query failed: "},
      {"category before customer", {"product_shop", "customer"}, "customer=7", 500,
       "internal server error", "category query failed: "},
      {"customer before cart", {"customer", "cart_product"}, "customer=7;cart=9", 500,
       "internal server error", "customer query failed: "},
      {"menu before locale", {"shop", "country"}, "", 500, "menu query failed: ",
       "menu query failed: "},
      // A customer or cart that the session does not name is not looked up.
      {"no customer asked", {"customer", "cart_product"}, "", 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : c.tables)
      pages_.Exec(std::string("RENAME TABLE ps_") + t + " TO gone_" + t);
    const std::string session = std::string("X-Test-Session: ") + c.session + "\r\n";
    auto product = pages_.Get("/clothes/12-shirt.html", session);
    auto category = pages_.Get("/3-clothes", session);
    for (const char* t : c.tables)
      pages_.Exec(std::string("RENAME TABLE gone_") + t + " TO ps_" + t);

    EXPECT_EQ(product.status, c.product_status) << product.body;
    if (c.product_error == nullptr) {
      EXPECT_EQ(category.status, 200) << category.body;
      continue;
    }
    EXPECT_EQ(category.status, 500);
    EXPECT_EQ(product.Header("Content-Type"), "application/json");
    EXPECT_THAT(errorOf(product), StartsWith(c.product_error));
    EXPECT_THAT(errorOf(category), StartsWith(c.category_error));
    // A named step carries the database's own text after its prefix.
    if (std::string_view(c.category_error).ends_with(": ")) {
      EXPECT_THAT(errorOf(category), HasSubstr("doesn't exist"));
    }
  }
}

TEST_F(PagesTest, WhatThePagesDoNotShowGoesToTheShopUnchanged) {
  const struct {
    const char* target;
    const char* reason;
  } cases[] = {
      {"/echo/999-nothing.html?x=1", "product not found"},
      {"/clothes/13-recalled.html", "product not found"},  // disabled by the shop owner
      {"/echo/999-nothing", "category not found"},
      {"/7-hidden", "category not found"},  // disabled category
      {"/en/20-sale", nullptr},             // control: a real page stays ours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    pages_.ClearLog();
    const auto before = pages_.Upstream().Accepted();
    auto r = pages_.Get(c.target);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(pages_.Upstream().Accepted(), before);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    // The shop saw the request as the browser sent it, and the browser got the shop's answer.
    EXPECT_THAT(r.body, StartsWith(std::string("GET ") + c.target + "\n"));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");

    std::vector<std::string> msgs;
    boost::json::object fallback;
    for (const auto& rec : pages_.Records()) {
      msgs.emplace_back(rec.at("msg").as_string());
      if (rec.at("msg") == "route fallback")
        fallback = rec;
    }
    EXPECT_THAT(msgs, ElementsAre("route dispatch probe", "route dispatch", "route fallback",
                                  "request complete"));
    EXPECT_EQ(fallback.at("owner"), "prestashop");
    EXPECT_EQ(fallback.at("reason"), c.reason);
    const std::string target = c.target;
    EXPECT_EQ(fallback.at("path").as_string(), target.substr(0, target.find('?')));
  }
}

TEST_F(PagesTest, LanguagePrefixOnlyWhenItNamesALanguage) {
  const struct {
    const char* target;
    const char* session;
    const char* title;
    std::vector<std::string> menu;  // the top level's links
    std::vector<std::string> languages;
    const char* card;               // the shirt's card link on category pages
  } cases[] = {
      {"/cs/3-obleceni", "", "Oblečení", {"/cs/6-doplnky", "/cs/3-obleceni", "/cs/20-vyprodej"},
       {"/en/3-obleceni", "/cs/3-obleceni"}, "/cs/obleceni/12-kosile-4006381333931.html"},
      // Compared without letter case, kept as written.
      {"/CS/3-obleceni", "", "Oblečení", {"/CS/6-doplnky", "/CS/3-obleceni", "/CS/20-vyprodej"},
       {"/en/3-obleceni", "/cs/3-obleceni"}, "/CS/obleceni/12-kosile-4006381333931.html"},
      // The session's language without a prefix: no prefix in the links.
      {"/3-obleceni", "lang=2", "Oblečení", {"/6-doplnky", "/3-obleceni", "/20-vyprodej"},
       {"/en/3-obleceni", "/cs/3-obleceni"}, "/obleceni/12-kosile-4006381333931.html"},
      // "men" is a category of the path, not a language.
      {"/men/12-shirt.html", "", "Shirt", {"/6-accessories", "/3-clothes", "/20-sale"},
       {"/en/men/12-shirt.html", "/cs/men/12-shirt.html"}, nullptr},
      {"/en/clothes/12-shirt.html", "", "Shirt", {"/en/6-accessories", "/en/3-clothes",
       "/en/20-sale"}, {"/en/clothes/12-shirt.html", "/cs/clothes/12-shirt.html"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = pages_.Get(c.target, std::string("X-Test-Session: ") + c.session + "\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = View(r.body);
    EXPECT_EQ(page.title, c.title);
    std::vector<std::string> top;
    for (const auto& l : page.menu) {
      if (l.href.find("-", 1) != std::string::npos &&
          (l.href.ends_with("doplnky") || l.href.ends_with("obleceni") ||
           l.href.ends_with("vyprodej") || l.href.ends_with("accessories") ||
           l.href.ends_with("clothes") || l.href.ends_with("sale")))
        top.push_back(l.href);
    }
    EXPECT_EQ(top, c.menu);
    std::vector<std::string> languages;
    for (const auto& l : page.languages)
      languages.push_back(l.href);
    EXPECT_EQ(languages, c.languages);
    if (c.card != nullptr) {
      ASSERT_FALSE(page.cards.empty());
      EXPECT_EQ(page.cards.front().href, c.card);
    }
  }
}

TEST_F(PagesTest, MenuIsTheHomeCategorysChildrenInTheShopsOrder) {
  auto r = pages_.Get("/en/3-clothes?sort=price");
  ASSERT_EQ(r.status, 200) << r.body;
  auto page = View(r.body);
  EXPECT_THAT(page.menuTop, ElementsAre("Accessories", "Clothes +", "Sale"));
  EXPECT_THAT(page.menu,
              ElementsAre(Link{"Accessories", "/en/6-accessories"},
                          Link{"Clothes +", "/en/3-clothes"}, Link{"Men", "/en/5-men"},
                          Link{"Women", "/en/4-women"}, Link{"Sale", "/en/20-sale"}));
  // The header's pickers, as in the worked example of the links.
  EXPECT_THAT(page.languages,
              ElementsAre(Link{"English (English) en-us", "/en/3-clothes?sort=price"},
                          Link{"Čeština cs-cz", "/cs/3-clothes?sort=price"}));
  std::vector<std::string> markets;
  for (const auto& l : page.markets)
    markets.push_back(l.href);
  EXPECT_THAT(markets, ElementsAre("/en/3-clothes?market=9%3ACZ%3A2&sort=price",
                                   "/en/3-clothes?market=8%3AFR%3A1&sort=price",
                                   "/en/3-clothes?market=10%3ADE%3A1&sort=price"));
}

TEST_F(PagesTest, CategoryGridPages) {
  auto card = [](int i) { return "Sale item " + std::to_string(100 + i); };
  const struct {
    const char* target;
    int first, count;  // the cards shown: sale items first .. first+count-1
    const char* prev;
    const char* next;
  } cases[] = {
      {"/20-sale", 0, 48, "", "/20-sale?page=2"},
      {"/20-sale?page=1", 0, 48, "", "/20-sale?page=2"},
      {"/20-sale?page=abc", 0, 48, "", "/20-sale?page=2"},
      {"/20-sale?sort=name&page=2", 48, 48, "/20-sale?sort=name", "/20-sale?page=3&sort=name"},
      {"/en/20-sale?page=3", 96, 4, "/en/20-sale?page=2", ""},
      {"/20-sale?page=9", 0, 0, "/20-sale?page=8", ""},  // past the end: empty grid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = pages_.Get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = View(r.body);
    ASSERT_EQ(page.cards.size(), static_cast<std::size_t>(c.count));
    if (c.count > 0) {
      EXPECT_EQ(page.cards.front().text, card(c.first));
      EXPECT_EQ(page.cards.back().text, card(c.first + c.count - 1));
    }
    EXPECT_EQ(page.prev, c.prev);
    EXPECT_EQ(page.next, c.next);
    // The market links keep the page.
    ASSERT_FALSE(page.markets.empty());
    const std::string target = c.target;
    if (const auto at = target.find("page="); at != std::string::npos) {
      const std::string param = target.substr(at, target.find('&', at) - at);
      EXPECT_THAT(page.markets.front().href, HasSubstr(param));
    }
  }
}

TEST(PagesNavigationCache, OneTreeLinkedForEachRequest) {
  Pages cached("pages_cached", {.navTTL = std::chrono::seconds(60)});
  Pages fresh("pages_fresh");
  // The same language with and without its prefix, and another language: each page's links are
  // its own, and equal to those of a page without the cache.
  for (const auto& [target, session] : {std::pair{"/en/3-clothes", ""},
                                        std::pair{"/3-clothes?market=8:FR:1", "lang=1;country=CZ"},
                                        std::pair{"/cs/3-obleceni", "country=FR"},
                                        std::pair{"/en/clothes/12-shirt.html", "country=FR"}}) {
    SCOPED_TRACE(target);
    const std::string headers = std::string("X-Test-Session: ") + session + "\r\n";
    auto a = cached.Get(target, headers);
    auto b = fresh.Get(target, headers);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    auto x = View(a.body);
    auto y = View(b.body);
    EXPECT_FALSE(x.menu.empty());
    EXPECT_EQ(x.menu, y.menu);
    EXPECT_EQ(x.languages, y.languages);
    EXPECT_EQ(x.markets, y.markets);
    // The header's current market and language are the visitor's.
    const auto summaries = [](const pagetest::PageView& v) {
      std::vector<std::string> out;
      for (const auto* s : v.root->ByClass("locale-picker__summary"))
        out.push_back(s->Text());
      return out;
    };
    EXPECT_EQ(summaries(x), summaries(y));
    EXPECT_EQ(summaries(x).size(), 2u);
  }
  // Two languages: two menus and two headers read, whatever the number of pages.
  EXPECT_EQ(cached.Navigation()->Fills(), 4u);
}

TEST(PagesConcurrency, AVisitorWhoLeavesCancelsTheLookupsStillRunning) {
  Pages pages("pages_leave");
  // The menu reads category_shop; a view over it that sleeps a second per row keeps the menu
  // running for many seconds, long after the visitor has gone.
  pages.Exec(
      "RENAME TABLE ps_category_shop TO real_category_shop;"
      "CREATE VIEW ps_category_shop AS SELECT * FROM real_category_shop WHERE SLEEP(1) = 0");
  // This shop's menu only: the other tests' pages run theirs on the same server meanwhile, and
  // seeing one of those sent the visitor away before its own request had reached the menu.
  const auto menuRunning = [&pages] {
    return testsupport::QuerySQL(pages.Database(),
                                 "SELECT COUNT(*) FROM information_schema.processlist WHERE "
                                 "info LIKE 'WITH RECURSIVE%' AND db = '" +
                                     pages.Database().name + "'")
               .at(0)
               .at(0)
               .value_or("0") != "0";
  };
  // The visitor leaves once the menu runs, however long a loaded machine takes to get there.
  const int visitor = e2e::Connect(pages.Port());
  const std::string request =
      "GET /en/clothes/12-shirt.html HTTP/1.1\r\nHost: shop.test\r\nX-Request-Id: leaving\r\n\r\n";
  ASSERT_EQ(::send(visitor, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  bool started = false;
  for (int i = 0; i < 1500 && !started; ++i) {
    started = menuRunning();
    if (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(visitor);
  ASSERT_TRUE(started) << "the menu never ran";
  // The request ends when the visitor goes, without waiting for the menu: its lookup was
  // cancelled inside the page's side-by-side lookups, and the page reports it in its order.
  std::string failure;
  for (int i = 0; i < 250 && failure.empty(); ++i) {
    for (const auto& rec : pages.Records()) {
      if (rec.at("msg") == "request cancelled")
        failure = boost::json::serialize(rec.at("error"));
      EXPECT_NE(rec.at("msg"), "request failed");  // nobody is left to read an answer
    }
    if (failure.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(failure, HasSubstr("menu query failed: statement cancelled"));
  // And the menu's statement is stopped on the server, not left to run its rows out.
  bool stillRunning = true;
  for (int i = 0; i < 100 && stillRunning; ++i) {
    stillRunning = menuRunning();
    if (stillRunning)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(stillRunning) << "the cancelled menu query still runs on the database";
}

TEST(PagesConcurrency, OnePooledConnectionStillRendersEveryPage) {
  Pages pages("pages_pool1", {.pool = {.max_open = 1, .max_idle = 1}});
  Pages unlimited("pages_pool0");
  for (const char* target : {"/en/clothes/12-shirt.html", "/en/3-clothes", "/20-sale?page=2"}) {
    SCOPED_TRACE(target);
    auto one = pages.Get(target, "X-Test-Session: customer=7;cart=9\r\n");
    auto many = unlimited.Get(target, "X-Test-Session: customer=7;cart=9\r\n");
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(many.status, 200) << many.body;
    auto a = View(one.body);
    auto b = View(many.body);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.menu, b.menu);
    EXPECT_EQ(a.languages, b.languages);
    EXPECT_EQ(a.markets, b.markets);
    EXPECT_EQ(a.cards, b.cards);
    EXPECT_THAT(a.text, HasSubstr("Ada Lovelace"));
  }
}

TEST(PagesConcurrency, ASlowMenuStillGivesTheRightPage) {
  // The menu reads category_shop; a view over it that sleeps per row makes the menu the slowest
  // lookup by far, on a pool of one connection and on an unlimited one.
  for (std::size_t limit : {1u, 0u}) {
    SCOPED_TRACE(limit);
    Pages pages("pages_slow", {.pool = {.max_open = limit, .max_idle = 2}});
    pages.Exec(
        "RENAME TABLE ps_category_shop TO real_category_shop;"
        "CREATE VIEW ps_category_shop AS SELECT * FROM real_category_shop WHERE SLEEP(0.02) = 0");
    std::vector<std::thread> clients;
    std::vector<e2e::HttpResponse> answers(4);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        answers[i] = pages.Get("/en/clothes/12-shirt.html", "X-Test-Session: cart=9\r\n");
      });
    }
    for (auto& t : clients)
      t.join();
    for (const auto& r : answers) {
      ASSERT_EQ(r.status, 200) << r.body;
      auto page = View(r.body);
      EXPECT_EQ(page.title, "Shirt");
      EXPECT_THAT(page.menuTop, ElementsAre("Accessories", "Clothes +", "Sale"));
      EXPECT_THAT(page.text, HasSubstr("Cart items: 5"));
    }
  }
}

// What every page answers when its database cannot serve it: 503, the pages' own small HTML page
// (nothing a cache keeps), and when to come back.
void expectUnavailablePage(const e2e::HttpResponse& r) {
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_THAT(r.Header("Content-Type"), StartsWith("text/html"));
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(View(r.body).title, "This page is temporarily unavailable");
}

// The shop's database gone (its port closed, its connections cut): the pages answer 503 with
// their HTML page, not a 500 with a JSON body, and log one "request failed" line with the
// database's error and the status sent.
TEST(PagesUnavailable, ADatabaseThatWentAwayIsA503Page) {
  Pages pages("pages_dead", {.relay = true});
  ASSERT_EQ(pages.Get("/en/clothes/12-shirt.html").status, 200);
  pages.DBRelay()->Shut();
  for (const char* target : {"/en/clothes/12-shirt.html", "/en/3-clothes", "/20-sale?page=2"}) {
    SCOPED_TRACE(target);
    pages.ClearLog();
    auto r = pages.Get(target, "X-Test-Session: customer=7;cart=9\r\n");
    expectUnavailablePage(r);
    std::vector<boost::json::object> failed;
    for (const auto& rec : pages.Records()) {
      if (rec.at("msg") == "request failed")
        failed.push_back(rec);
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("status"), 503);
    EXPECT_THAT(std::string(failed[0].at("error").as_string()), HasSubstr("Error 2"));
  }
  EXPECT_EQ(pages.Upstream().Accepted(), 0u);
}

// A statement that stalls (a view that sleeps a second per row holds the menu for many seconds):
// the page answers 503 at its database deadline, and the stalled statement is stopped on the
// server rather than left to run for a visitor who was answered.
TEST(PagesUnavailable, LookupsPastThePagesDeadlineAreA503AndStopped) {
  Pages pages("pages_stall", {.dbTimeout = std::chrono::milliseconds(300)});
  pages.Exec(
      "RENAME TABLE ps_category_shop TO real_category_shop;"
      "CREATE VIEW ps_category_shop AS SELECT * FROM real_category_shop WHERE SLEEP(1) = 0");
  const auto menuRunning = [&pages] {
    return testsupport::QuerySQL(pages.Database(),
                                 "SELECT COUNT(*) FROM information_schema.processlist WHERE "
                                 "info LIKE 'WITH RECURSIVE%' AND db = '" +
                                     pages.Database().name + "'")
               .at(0)
               .at(0)
               .value_or("0") != "0";
  };
  for (const char* target : {"/en/clothes/12-shirt.html", "/en/3-clothes"}) {
    SCOPED_TRACE(target);
    pages.ClearLog();
    auto r = pages.Get(target);
    expectUnavailablePage(r);
    int failed = 0;
    int completed = 0;
    for (const auto& rec : pages.Records()) {
      if (rec.at("msg") == "request failed") {
        ++failed;
        EXPECT_EQ(rec.at("status"), 503);
        EXPECT_EQ(rec.at("error"), "page database lookups took longer than 300ms");
      }
      if (rec.at("msg") == "request complete") {
        ++completed;
        EXPECT_EQ(rec.at("status"), 503);
      }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(completed, 1);
    bool stillRunning = true;
    for (int i = 0; i < 100 && stillRunning; ++i) {
      stillRunning = menuRunning();
      if (stillRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(stillRunning) << "the menu query still runs after the page was answered";
  }
}

}  // namespace
}  // namespace tessary

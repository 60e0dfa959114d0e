// The real binary in front of a fixture shop and the shop stand-in: which URLs it renders, which
// it passes on, and the lines it writes for each.

#include <csignal>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "handlers/page_harness.hpp"
#include "handlers/page_shop.hpp"
#include "proxy/upstream.hpp"
#include "support/relay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = e2e::BaseEnv("dispatch");
    env["PRESTASHOP_DB_DSN"] = shop_.unix_dsn;
    env["PRESTASHOP_PROXY_TARGET"] = upstream_.URL();
    server_ = e2e::ServerProcess::Start({env});
    ASSERT_TRUE(server_->Running());
  }
  // Runs even when SetUp failed, when server_ may still be null. The server has to end by itself
  // with code 0 after SIGTERM.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
  }

  // The request is written by hand so that the target goes out exactly as given:
  // "/%33-clothes?sort=price" keeps its escape. The id travels as X-Request-Id and comes back in
  // the access-log line.
  e2e::HttpResponse send(const std::string& method, const std::string& target,
                         const std::string& id) {
    return e2e::Fetch(server_->Port(), method + " " + target +
                                           " HTTP/1.1\r\nHost: shop.test\r\nX-Request-Id: " + id +
                                           "\r\n\r\n");
  }

  // The dispatch, fallback and access-log lines of the request with this id, in the order
  // written; requests run one at a time, so the lines since the previous access-log line are
  // this request's. Lines of other stages (the session's) are left out.
  std::vector<std::pair<std::string, boost::json::object>> linesOf(const std::string& id) {
    // The response can reach the test before the access-log line does. The closing quote is part
    // of the search, so "page-1" does not match "page-10".
    EXPECT_TRUE(server_->WaitForLine("\"request_id\":\"" + id + "\"", 5s));
    std::vector<std::pair<std::string, boost::json::object>> out;
    for (const auto& line : server_->Lines()) {
      if (!line.starts_with("{"))
        continue;
      auto rec = boost::json::parse(line).as_object();
      if (rec.at("msg") == "starting server") {
        out.clear();
        continue;
      }
      const auto& msg = rec.at("msg");
      if (msg != "route dispatch probe" && msg != "route dispatch" && msg != "route fallback" &&
          msg != "request complete")
        continue;
      // Both forms are kept: the raw text shows the order of the fields, the parsed record gives
      // single values.
      out.emplace_back(line, rec);
      if (rec.at("msg") == "request complete") {
        // An access-log line closes a request. For "page-2", the lines of "page-1" are collected
        // first and thrown away when their closing line names another id.
        if (rec.at("request_id") == boost::json::string_view(id))
          return out;
        out.clear();
      }
    }
    // Reached when the id was not found; the caller's check of the messages then fails.
    return out;
  }

  static std::vector<std::string> messages(
      const std::vector<std::pair<std::string, boost::json::object>>& lines) {
    std::vector<std::string> out;
    for (const auto& [text, rec] : lines)
      out.emplace_back(rec.at("msg").as_string());
    return out;
  }

  testsupport::TestDatabase shop_ = pagetest::CreatePageShop("dispatch_shop");
  proxytest::Upstream upstream_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

TEST_F(Dispatch, ShopURLsRenderOurPagesWithTheirLinesInOrder) {
  const struct {
    std::string target;
    std::string title;
    std::string path;      // as logged: decoded, without the query
    std::string decision;  // the "route dispatch" fields after "msg"
    bool product_match, category_match;
  } cases[] = {
      {"/clothes/12-shirt.html", "Shirt", "/clothes/12-shirt.html",
       R"("owner":"tessary","method":"GET","path":"/clothes/12-shirt.html","id":12,"slug":"shirt")",
       true, true},
      {"/3-clothes", "Clothes", "/3-clothes",
       R"("owner":"tessary-category","method":"GET","path":"/3-clothes","slug":"clothes","id":3)",
       false, true},
      // Both rules match: the product page.
      {"/en/men/12-shirt.html", "Shirt", "/en/men/12-shirt.html",
       R"("owner":"tessary","method":"GET","path":"/en/men/12-shirt.html","id":12)", true, true},
      // Matched and logged in decoded form; the query plays no part.
      {"/%33-clothes?sort=price", "Clothes", "/3-clothes",
       R"("owner":"tessary-category","method":"GET","path":"/3-clothes","slug":"clothes","id":3)",
       false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string id = "page-" + std::to_string(++n);
    auto r = send("GET", c.target, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.Header("Content-Type"), StartsWith("text/html"));
    EXPECT_EQ(pagetest::View(r.body).title, c.title);

    auto lines = linesOf(id);
    // An assertion, not an expectation, because the lines are indexed below.
    ASSERT_THAT(messages(lines), ElementsAre("route dispatch probe", "route dispatch",
                                             "request complete"));
    const auto& probe = lines[0].second;
    EXPECT_EQ(probe.at("path").as_string(), c.path);
    EXPECT_EQ(probe.at("product_match"), c.product_match);
    EXPECT_EQ(probe.at("category_match"), c.category_match);
    // Compared as raw text, so the order of the fields is checked too, and that the id is a number
    // and not a string.
    EXPECT_THAT(lines[1].first, HasSubstr(c.decision));
    EXPECT_EQ(lines[2].second.at("status"), 200);
  }
  EXPECT_EQ(upstream_.Accepted(), 0u);
}

TEST_F(Dispatch, OtherMethodsOnPageURLsGoToTheShopWithoutAProbe) {
  int n = 0;
  for (const std::string method : {"POST", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    const std::string id = "other-" + std::to_string(++n);
    auto r = send(method, "/clothes/12-shirt.html", id);
    ASSERT_EQ(r.status, 200);
    // A HEAD response carries no body, so there is no echoed request line to compare.
    if (method != "HEAD") {
      EXPECT_THAT(r.body, StartsWith(method + " /clothes/12-shirt.html\n"));
    }
    auto lines = linesOf(id);
    ASSERT_THAT(messages(lines), ElementsAre("route dispatch", "request complete"));
    EXPECT_THAT(lines[0].first,
                HasSubstr(R"("owner":"prestashop","method":")" + method +
                          R"(","path":"/clothes/12-shirt.html")"));
  }
}

TEST_F(Dispatch, PagesTheShopKeepsForItselfReachItUnchanged) {
  const struct {
    std::string target, reason;
  } cases[] = {
      {"/clothes/999-gone.html?utm=x", "product not found"},
      {"/clothes/13-recalled.html", "product not found"},
      {"/999-nothing", "category not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string id = "fallback-" + std::to_string(++n);
    auto r = send("GET", c.target, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, StartsWith("GET " + c.target + "\n"));
    EXPECT_THAT(r.body, HasSubstr("\nX-Request-Id: " + id + "\n"));
    auto lines = linesOf(id);
    // The URL matched a page rule and was dispatched before the lookup failed, so the fallback
    // line follows the dispatch line.
    ASSERT_THAT(messages(lines), ElementsAre("route dispatch probe", "route dispatch",
                                             "route fallback", "request complete"));
    EXPECT_THAT(lines[2].first, HasSubstr(R"("owner":"prestashop","path":")"));
    EXPECT_EQ(lines[2].second.at("reason").as_string(), c.reason);
  }
}

// The real binary on its default settings, its shop database behind a relay that goes away
// after start: its pages answer 503 with their own HTML page (no JSON body), log the status
// sent, and the server itself stays up and stops cleanly.
TEST(DispatchDatabaseGone, PagesAnswer503WithTheirOwnPage) {
  auto shop = pagetest::CreatePageShop("dispatch_gone");
  proxytest::Upstream upstream;
  testsupport::Relay relay(shop.port);
  auto env = e2e::BaseEnv("dispatch_gone");
  env["PRESTASHOP_DB_DSN"] =
      "root@tcp(127.0.0.1:" + std::to_string(relay.Port()) + ")/" + shop.name;
  env["PRESTASHOP_PROXY_TARGET"] = upstream.URL();
  auto server = e2e::ServerProcess::Start({env});
  ASSERT_TRUE(server->Running());
  const auto get = [&server](const std::string& target) {
    return e2e::Fetch(server->Port(), "GET " + target + " HTTP/1.1\r\nHost: shop.test\r\n\r\n");
  };
  ASSERT_EQ(get("/clothes/12-shirt.html").status, 200);

  relay.Shut();
  for (const char* target : {"/clothes/12-shirt.html", "/3-clothes"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_THAT(r.Header("Content-Type"), StartsWith("text/html"));
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_EQ(pagetest::View(r.body).title, "This page is temporarily unavailable");
  }
  EXPECT_EQ(get("/healthz").status, 200);
  // Lines are written in order: once the health check's is out, so are the pages'.
  EXPECT_TRUE(server->WaitForLine("\"path\":\"/healthz\"", 5s));
  int failed = 0;
  for (const auto& line : server->Lines()) {
    if (line.find("\"msg\":\"request failed\"") == std::string::npos)
      continue;
    ++failed;
    auto rec = boost::json::parse(line).as_object();
    EXPECT_EQ(rec.at("level"), "ERROR");
    EXPECT_EQ(rec.at("status"), 503) << line;
  }
  EXPECT_EQ(failed, 2);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(15s), 0);
}

}  // namespace
}  // namespace tessary

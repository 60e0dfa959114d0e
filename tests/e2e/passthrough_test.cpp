// The real binary in front of a shop stand-in: what the shop receives, what the client gets back,
// and the dispatch lines written on the way.

#include <csignal>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "proxy/upstream.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = e2e::BaseEnv("passthrough");
    env["PRESTASHOP_PROXY_TARGET"] = upstream_.URL();
    server_ = e2e::ServerProcess::Start({env});
    ASSERT_TRUE(server_->Running());
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
  }

  // The log records of the request with this id, in the order written (the access-log line
  // comes last, after the answer went out).
  std::vector<boost::json::object> recordsOf(const std::string& request_id) {
    EXPECT_TRUE(server_->WaitForLine("\"request_id\":\"" + request_id + "\"", 5s));
    std::vector<boost::json::object> out;
    for (const auto& line : server_->Lines()) {
      if (!line.starts_with("{"))
        continue;
      auto rec = boost::json::parse(line).as_object();
      // Dispatch lines precede the request's access-log line; requests in these tests run one
      // at a time, so the lines since the previous access-log line are this request's.
      if (rec.at("msg") == "starting server") {
        out.clear();
        continue;
      }
      if (rec.at("msg") == "request complete") {
        if (rec.at("request_id") == boost::json::string_view(request_id)) {
          out.push_back(rec);
          return out;
        }
        out.clear();
        continue;
      }
      out.push_back(rec);
    }
    return out;
  }

  proxytest::Upstream upstream_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

TEST_F(PassThrough, GetReachesTheShopWithForwardingHeadersAndIsLoggedAsTheShops) {
  auto r = e2e::Fetch(server_->Port(),
                      "GET /echo/a%20b?x=1 HTTP/1.1\r\nHost: shop.example:8080\r\n"
                      "X-Request-Id: get-1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Request-Id"), "get-1");
  EXPECT_THAT(r.body, StartsWith("GET /echo/a%20b?x=1\n"));
  // The shop sees the visitor's own Host: it redirects every other name to its domain.
  EXPECT_THAT(r.body, HasSubstr("\nHost: shop.example:8080\n"));
  EXPECT_THAT(r.body, HasSubstr("\nX-Forwarded-Host: shop.example:8080\n"));
  EXPECT_THAT(r.body, HasSubstr("\nX-Forwarded-Proto: http\n"));
  EXPECT_THAT(r.body, HasSubstr("\nX-Forwarded-For: 10.0.0.1, 127.0.0.1\n"));

  auto recs = recordsOf("get-1");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].at("msg"), "route dispatch probe");
  EXPECT_EQ(recs[0].at("path"), "/echo/a b");
  EXPECT_EQ(recs[0].at("product_match"), false);
  EXPECT_EQ(recs[1].at("msg"), "route dispatch");
  EXPECT_EQ(recs[1].at("owner"), "prestashop");
  EXPECT_EQ(recs[2].at("status"), 200);
}

TEST_F(PassThrough, ShopURLsAreProbedWithTheShopsRules) {
  // The built-in product rule; the server does not render pages yet, so the shop answers.
  auto r = e2e::Fetch(server_->Port(),
                      "GET /echo/en/men/12-shirt.html HTTP/1.1\r\nHost: x\r\n"
                      "X-Request-Id: probe-1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  auto recs = recordsOf("probe-1");
  ASSERT_GE(recs.size(), 1u);
  const auto& probe = recs[0];
  EXPECT_EQ(probe.at("msg"), "route dispatch probe");
  EXPECT_EQ(probe.at("product_match"), true);
  EXPECT_EQ(probe.at("product_id"), 12);
  EXPECT_EQ(probe.at("product_slug"), "shirt");
  // The category fallback accepts the last segment too; products win in the dispatcher.
  EXPECT_EQ(probe.at("category_match"), true);
  EXPECT_EQ(probe.at("category_id"), 12);
}

TEST_F(PassThrough, OtherMethodsPassWithOneDispatchLineAndTheirBody) {
  const std::string body(100'000, 'q');
  auto r = e2e::Fetch(server_->Port(),
                      "POST /echo/cart HTTP/1.1\r\nHost: x\r\nX-Request-Id: post-1\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith("POST /echo/cart\n"));
  EXPECT_THAT(r.body, HasSubstr("body-length: 100000"));
  auto recs = recordsOf("post-1");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("msg"), "route dispatch");
  EXPECT_EQ(recs[0].at("method"), "POST");
  EXPECT_EQ(recs[1].at("msg"), "request complete");
}

TEST_F(PassThrough, RedirectsAndCookiesComeBackUnchanged) {
  auto redirect = e2e::Fetch(server_->Port(), "GET /redirect HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_FALSE(redirect.Header("Location").empty());
  EXPECT_FALSE(redirect.Header("Set-Cookie").empty());
  auto cookies = e2e::Fetch(server_->Port(), "GET /cookies HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cookies.Headers("Set-Cookie").size(), 3u);
  EXPECT_EQ(cookies.Headers("X-Request-Id").size(), 1u);
}

TEST_F(PassThrough, AStoppedShopIs502WithAnEmptyBodyAndOneProxyErrorLine) {
  // A shop that is not there: a port held closed, not a stopped stand-in, whose freed port a
  // server of another suite could take meanwhile (and get this request).
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(15s), 0);
  auto env = e2e::BaseEnv("passthrough");
  env["PRESTASHOP_PROXY_TARGET"] = "http://127.0.0.1:" + std::to_string(e2e::ClosedPort());
  server_ = e2e::ServerProcess::Start({env});
  ASSERT_TRUE(server_->Running());
  auto r =
      e2e::Fetch(server_->Port(), "GET /cart HTTP/1.1\r\nHost: x\r\nX-Request-Id: down-1\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  auto recs = recordsOf("down-1");
  int proxy_errors = 0;
  for (const auto& rec : recs) {
    if (std::string(rec.at("msg").as_string()).starts_with("http: proxy error: "))
      ++proxy_errors;
  }
  EXPECT_EQ(proxy_errors, 1);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().at("status"), 502);
}

TEST_F(PassThrough, ALateBodyBehindAPipelinedPostReachesTheShopWhole) {
  // The second POST's head and first bytes are buffered while the first request's watcher still
  // waits on the socket: its body must reach the shop byte for byte, and the GET after it must
  // be answered.
  const auto bodyLines = [](const std::string& body) {
    proxytest::Hash h;
    h.Add(body.data(), body.size());
    return "body-length: " + std::to_string(body.size()) + "\nbody-hash: " +
           std::to_string(h.h) + "\n";
  };
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string first = e2e::PatternedBody(10, i);
    const std::string second = e2e::PatternedBody(3000, i + 1);
    auto got = e2e::Exchange(
        server_->Port(),
        e2e::LateBodyPipeline("/echo/sink", first, "/echo/sink2", second,
                              "GET /echo/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        10s);
    auto responses = e2e::ParseResponses(got.data);
    ASSERT_EQ(responses.size(), 3u) << got.data.substr(0, 400);
    EXPECT_THAT(responses[0].body, StartsWith("POST /echo/sink\n"));
    EXPECT_THAT(responses[0].body, HasSubstr(bodyLines(first)));
    EXPECT_THAT(responses[1].body, StartsWith("POST /echo/sink2\n"));
    EXPECT_THAT(responses[1].body, HasSubstr(bodyLines(second)));
    EXPECT_THAT(responses[2].body, StartsWith("GET /echo/last\n"));
  }
}

TEST(PassThroughShutdown, AnAnswerCutAtTheDeadlineIsLoggedAsCutAndTheExitIsClean) {
  // A download that outlasts the drain: the server cuts it at SHUTDOWN_TIMEOUT, says so, and
  // still exits 0 (asked to stop, it stopped).
  proxytest::Upstream upstream;
  auto env = e2e::BaseEnv("passthrough");
  env["PRESTASHOP_PROXY_TARGET"] = upstream.URL();
  env["SHUTDOWN_TIMEOUT"] = "300ms";
  auto server = e2e::ServerProcess::Start({env});
  ASSERT_TRUE(server->Running());
  const int fd = e2e::Connect(server->Port());
  const std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("first") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(15s), 0);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  upstream.Release();
  bool warned = false;
  for (const auto& line : server->Lines()) {
    if (!line.starts_with("{"))
      continue;
    auto rec = boost::json::parse(line).as_object();
    EXPECT_NE(rec.at("msg"), "fatal") << line;
    if (rec.at("msg") == "shutdown cut requests") {
      warned = true;
      EXPECT_EQ(rec.at("level"), "WARN");
      EXPECT_EQ(rec.at("cut"), 1);
    }
    // The server cut it: the client did not go.
    if (auto it = rec.find("client_gone"); it != rec.end()) {
      EXPECT_EQ(it->value(), false) << line;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(PassThroughHost, TargetHostOnlyWhenConfigured) {
  proxytest::Upstream upstream;
  const std::string target = "127.0.0.1:" + std::to_string(upstream.Port());
  struct Case {
    const char* setting;  // PRESTASHOP_PROXY_HOST; nullptr: unset
    std::string host;     // what the shop receives
  };
  const Case cases[] = {{nullptr, "shop.example"}, {"target", target}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    auto env = e2e::BaseEnv("passthrough_host");
    env["PRESTASHOP_PROXY_TARGET"] = upstream.URL();
    if (c.setting)
      env["PRESTASHOP_PROXY_HOST"] = c.setting;
    auto server = e2e::ServerProcess::Start({env});
    ASSERT_TRUE(server->Running());
    auto r = e2e::Fetch(server->Port(), "GET /echo HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("\nHost: " + c.host + "\n"));
    EXPECT_THAT(r.body, HasSubstr("\nX-Forwarded-Host: shop.example\n"));
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15s), 0);
  }
}

}  // namespace
}  // namespace tessary

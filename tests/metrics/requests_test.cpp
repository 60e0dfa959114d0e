/*
 * Tests how HTTP requests are counted and timed by kind and status class. The first test sends
 * requests through a router with the same error handler, access log and recovery stages as the
 * server, using fake contexts instead of sockets, and then reads the totals from the registry's
 * text. The second calls Count directly to check the edges of the status classes and of two
 * latency buckets.
 */
#include "metrics/requests.hpp"

#include <string>

#include <gtest/gtest.h>

#include "files/fake_http.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"
#include "middleware/http.hpp"
#include "metrics/samples.hpp"

namespace tessary::metrics {
namespace {

namespace asio = boost::asio;
using metricstest::Sample;

// Answers with the given status and a one-byte body, so the status is the only thing that differs
// between the routes.
asio::awaitable<Result<void>> answer(unsigned status, http::Context& ctx) {
  ctx.Response().SetStatus(status);
  co_return co_await ctx.Response().End("x");
}

// Returns an error and leaves the response untouched, so the status has to come from the error
// handler.
asio::awaitable<Result<void>> fail(http::Context&) {
  co_return Fail(Error::HTTP(503, "Service Unavailable"));
}

double requests(const std::string& text, std::string_view kind, std::string_view code) {
  // Sample compares the series literally, so the labels must stand in the order the registry
  // writes them: kind, then code.
  const std::string series = "tessary_http_requests_total{kind=\"" + std::string(kind) +
                             "\",code=\"" + std::string(code) + "\"}";
  const auto v = Sample(text, series);
  EXPECT_TRUE(v) << series;
  // A missing series fails above and then yields -1, which no count equals, so the caller's check
  // fails as well instead of reading an empty optional.
  return v.value_or(-1);
}

TEST(RequestMetrics, EachRequestOnceWithItsKindAndTheStatusTheClientGot) {
  // Declared before the metrics built on it, so it is destroyed after them.
  Registry registry;
  const RequestMetrics metrics(registry);
  log::Logger logger([](std::string_view) {});
  // The server's own stages: the access log counts, the error handler answers errors.
  http::Router router;
  router.SetErrorHandler(middleware::HTTPErrorHandler(logger));
  router.Use(middleware::AccessLog(logger, &metrics));
  // Added after the access log and so runs inside it: a throw has already become a 500 when the
  // access log counts the request.
  router.Use(middleware::Recover(logger));
  router.Add("GET", "/page", Marked(Kind::Product, [](http::Context& c) { return answer(200, c); }));
  router.Add("GET", "/moved", Marked(Kind::Category, [](http::Context& c) {
               return answer(301, c);
             }));
  // The error comes back through the chain: the answer is the error handler's.
  router.Add("GET", "/fail", Marked(Kind::Category, fail));
  router.AddPrefix("GET", "/dist", Marked(Kind::Static, [](http::Context& c) {
                     return answer(404, c);
                   }));
  // A page handing its request to the shop: the last mark counts.
  router.Add("GET", "/fallback", Marked(Kind::Product, [](http::Context& c) {
               // Runs after Marked has set Product, so the 502 is counted under proxy and product
               // keeps no 5xx at all.
               SetKind(c, Kind::Proxy);
               return answer(502, c);
             }));
  router.Add("GET", "/healthz", Marked(Kind::Health, [](http::Context& c) {
               return answer(200, c);
             }));
  // A handler that throws is answered 500 by the recovery stage.
  router.Add("GET", "/panic", Marked(Kind::Health, [](http::Context&) -> asio::awaitable<Result<void>> {
               throw std::runtime_error("boom");
             }));
  const http::Handler handler = router.Handler();
  const struct {
    std::string target;
    unsigned status;
  } sent[] = {
      {"/page", 200},   {"/page", 200},    {"/moved", 301},   {"/fail", 503},
      {"/dist/a", 404}, {"/fallback", 502}, {"/healthz", 200}, {"/nowhere", 404},
      {"/panic", 500},
  };
  // All nine requests go through one handler and one registry, so the counts below are totals over
  // the whole table.
  for (const auto& s : sent) {
    fakes::FakeContext ctx("GET", s.target);
    ASSERT_TRUE(fakes::RunHandler(handler, ctx));
    EXPECT_EQ(ctx.response.Status(), s.status) << s.target;
  }
  const std::string text = registry.Expose();
  EXPECT_EQ(requests(text, "product", "2xx"), 2);
  EXPECT_EQ(requests(text, "category", "3xx"), 1);
  // This is /fail: counted with the 503 the client got, not with the status the response had when
  // the handler returned. The 2xx check below would catch that mistake.
  EXPECT_EQ(requests(text, "category", "5xx"), 1);
  // Zero is not the same as missing here: the helper requires the line to exist, so a class
  // without requests must still be exposed.
  EXPECT_EQ(requests(text, "category", "2xx"), 0);
  EXPECT_EQ(requests(text, "static", "4xx"), 1);
  EXPECT_EQ(requests(text, "proxy", "5xx"), 1);
  EXPECT_EQ(requests(text, "product", "5xx"), 0);
  EXPECT_EQ(requests(text, "health", "2xx"), 1);
  EXPECT_EQ(requests(text, "health", "5xx"), 1);
  // The router's own 404: no handler marked it.
  EXPECT_EQ(requests(text, "other", "4xx"), 1);
  const struct {
    std::string kind;
    // Durations are split by kind but not by status, so category has 2 from its 301 and its 503.
    // The counts add up to the nine requests sent.
    double count;
  } latencies[] = {{"product", 2}, {"category", 2}, {"static", 1}, {"proxy", 1},
                   {"health", 2},  {"other", 1}};
  for (const auto& l : latencies) {
    const std::string labels = "{kind=\"" + l.kind + "\"}";
    EXPECT_EQ(Sample(text, "tessary_http_request_duration_seconds_count" + labels), l.count)
        << l.kind;
    EXPECT_EQ(Sample(text, "tessary_http_request_duration_seconds_bucket{kind=\"" + l.kind +
                               "\",le=\"+Inf\"}"),
              l.count)
        << l.kind;
  }
}

TEST(RequestMetrics, StatusClasses) {
  const struct {
    unsigned status;
    std::string_view code;
  } cases[] = {{101, "1xx"}, {200, "2xx"}, {204, "2xx"}, {304, "3xx"}, {399, "3xx"},
               {404, "4xx"}, {499, "4xx"}, {500, "5xx"}, {599, "5xx"}};
  for (const auto& c : cases) {
    // A new registry for each status, so exactly one request is in the text.
    Registry registry;
    const RequestMetrics metrics(registry);
    metrics.Count(Kind::Health, c.status, std::chrono::milliseconds(3));
    const std::string text = registry.Expose();
    // All five classes are checked, not just the expected one, so a status counted in two classes
    // would show. 399, 499 and 599 are the upper edges of theirs.
    for (std::string_view code : {"1xx", "2xx", "3xx", "4xx", "5xx"})
      EXPECT_EQ(requests(text, "health", code), code == c.code ? 1 : 0) << c.status << code;
    // 3 ms: over the 2.5 ms bound, within the 5 ms one.
    EXPECT_EQ(Sample(text, R"(tessary_http_request_duration_seconds_bucket{kind="health",le="0.0025"})"), 0);
    EXPECT_EQ(Sample(text, R"(tessary_http_request_duration_seconds_bucket{kind="health",le="0.005"})"), 1);
  }
}

}  // namespace
}  // namespace tessary::metrics

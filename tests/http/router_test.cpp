/*
 * Runs handlers behind a live test server, sends raw HTTP/1.1 text with e2e::Fetch and checks the
 * status, headers and body that come back. Route handlers answer with their own name in X-Route,
 * so a table of cases can tell which registration won. Each test registers its routes first and
 * then passes router.Handler() to the server. The encoding test needs no server and calls
 * http::EncodeJSON directly.
 */
#include "http/router.hpp"

#include <charconv>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/json.hpp"
#include "http/test_server.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

// Takes the name by value so that it lives in the coroutine frame; a reference could dangle once
// the calling lambda has returned its awaitable.
asio::awaitable<Result<void>> named(std::string name, http::Context& ctx) {
  ctx.Response().Header().set("X-Route", name);
  ctx.Response().Header().set(http::bhttp::field::content_length, "0");
  co_return co_await ctx.Response().Finish();
}

// The lambda is a plain function that returns named's awaitable. Were it a coroutine itself, it
// would reach its capture through the closure, which would then have to outlive every suspension.
http::Handler route(std::string name) {
  return [name](http::Context& ctx) { return named(name, ctx); };
}

// Members are destroyed in reverse order, so the server goes before the router whose handler it
// runs.
struct Fixture {
  http::Router router;
  std::unique_ptr<testhttp::TestServer> server;
  Fixture() {
    router.AddPrefix("GET", "/dist", route("static"));
    router.Add("GET", "/healthz", route("healthz"));
    router.Add("GET", "/readyz", route("readyz"));
    router.AddCatchAll("GET", route("get-all"));
    for (auto m : http::kPassThroughMethods)
      router.AddCatchAll(m, route("pass"));
    server = std::make_unique<testhttp::TestServer>(router.Handler());
  }
};

// A route for the request's own method and path beats that method's catch-all. A path known only
// under another method does not block the lookup: HEAD /healthz falls to HEAD's catch-all.
TEST(Router, PrecedenceAndMethodFallthrough) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string route;
  };
  // The prefix is compared as plain text, not by segment, so /distributors matches /dist. %64 is
  // an escaped "d", yet /%64ist/x misses that prefix and ends at the GET catch-all.
  const Case cases[] = {
      {"GET", "/healthz", 200, "healthz"},
      {"GET", "/readyz", 200, "readyz"},
      {"GET", "/healthz/", 200, "get-all"},
      {"HEAD", "/healthz", 200, "pass"},  // only GET is registered there
      {"GET", "/dist", 200, "static"},
      {"GET", "/dist/app.css", 200, "static"},
      {"GET", "/distributors", 200, "static"},
      {"POST", "/dist/app.css", 200, "pass"},
      {"GET", "/en/12-shirt.html", 200, "get-all"},
      {"DELETE", "/anything", 200, "pass"},
      {"OPTIONS", "/anything", 200, "pass"},
      {"OPTIONS", "*", 200, ""},  // the server's own answer: no route sees it
      {"GET", "/%64ist/x", 200, "get-all"},  // lookup uses the escaped path
      {"PROPFIND", "/healthz", 405, ""},
      {"BREW", "/", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r =
        e2e::Fetch(f.server->Port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    // A missing header compares equal to the empty string, so an empty route means that no handler
    // made by route() answered.
    EXPECT_EQ(r.Header("X-Route"), c.route);
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE");
      EXPECT_EQ(r.body, "{\"error\":\"Method Not Allowed\"}\n");
    }
  }
}

// With no catch-all, an unknown path gives 404 without Allow. A path that matches under other
// methods gives 405 and lists them, prefix routes included: GET /api/x names POST.
TEST(Router, NotFoundAndAllowWithoutCatchAll) {
  http::Router router;
  router.Add("GET", "/a", route("a"));
  router.Add("PUT", "/a", route("a-put"));
  router.AddPrefix("POST", "/api", route("api"));
  testhttp::TestServer server(router.Handler());
  struct Case {
    std::string request;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"GET /b", 404, ""},
      {"DELETE /a", 405, "GET, PUT"},
      {"GET /api/x", 405, "POST"},
      {"PUT /a", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = e2e::Fetch(server.Port(), c.request + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Allow"), c.allow);
  }
}

// Middleware wraps the framework's own 404/405 answers as well as routes.
asio::awaitable<Result<void>> tagging(const http::Handler& next, http::Context& ctx) {
  // Set before next runs, because the inner handler may send the header block before it returns.
  ctx.Response().Header().set("X-Wrapped", "yes");
  co_return co_await next(ctx);
}

TEST(Router, MiddlewareWrapsFrameworkHandlers) {
  http::Router router;
  router.Use([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Context& ctx) { return tagging(next, ctx); };
  });
  router.Add("GET", "/a", route("a"));
  testhttp::TestServer server(router.Handler());
  // One request each for a route, a 404 and a 405.
  for (std::string req : {"GET /a", "GET /missing", "POST /a"}) {
    SCOPED_TRACE(req);
    auto r = e2e::Fetch(server.Port(), req + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.Header("X-Wrapped"), "yes");
  }
}

TEST(JSON, EncodingRules) {
  struct Case {
    std::string json;  // parsed, then encoded
    bool pretty;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":"<b>&"})", false, R"({"a":"\u003cb\u003e\u0026"})"},
      {R"({"status":"ok"})", true, "{\n  \"status\": \"ok\"\n}"},
      {R"({"a":[1,{"b":null}],"c":{}})",
       true,
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}"},
      {R"([true,false,-3,1.5])", false, "[true,false,-3,1.5]"},
      {R"({"k\"ey":"line\nnext"})", false, R"({"k\"ey":"line\nnext"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(http::EncodeJSON(boost::json::parse(c.json), c.pretty), c.want);
  }
}

// Status 201 differs from the usual 200, so the test sees that the given status is used. A
// Content-Type set beforehand must survive http::JSON.
asio::awaitable<Result<void>> jsonAnswer(http::Context& ctx) {
  if (ctx.Path() == "/typed")
    ctx.Response().Header().set("Content-Type", "application/problem+json");
  boost::json::object o;
  o["status"] = "ok";
  co_return co_await http::JSON(ctx, 201, o);
}

asio::awaitable<Result<void>> redirectTo(http::Context& ctx) {
  unsigned status = 0;
  const auto q = ctx.RawQuery();
  // Without leading digits from_chars leaves status at 0; /r?301 gives 301.
  std::from_chars(q.data(), q.data() + q.size(), status);
  co_return co_await http::Redirect(ctx, status, "/elsewhere");
}

TEST(JSON, AnswerHeadersAndPretty) {
  http::Router router;
  router.AddCatchAll("GET", jsonAnswer);
  testhttp::TestServer server(router.Handler());
  struct Case {
    std::string target, type, body;
  };
  // The parameter's presence decides, not its value: pretty=0 still indents, while prettyish is
  // another name. Over HTTP the body gains a final newline.
  const Case cases[] = {
      {"/x", "application/json", "{\"status\":\"ok\"}\n"},
      {"/x?pretty", "application/json", "{\n  \"status\": \"ok\"\n}\n"},
      {"/x?a=1&pretty=0", "application/json", "{\n  \"status\": \"ok\"\n}\n"},
      {"/x?prettyish=1", "application/json", "{\"status\":\"ok\"}\n"},
      {"/typed", "application/problem+json", "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = e2e::Fetch(server.Port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

// The two lists meet at both edges, 299 against 300 and 308 against 309. A refused status becomes
// a 500 without Location.
TEST(Redirect, OnlyRedirectStatuses) {
  http::Router router;
  router.AddCatchAll("GET", redirectTo);
  testhttp::TestServer server(router.Handler());
  for (int status : {300, 301, 303, 308}) {
    auto r = e2e::Fetch(server.Port(),
                        "GET /r?" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Header("Location"), "/elsewhere");
  }
  for (int status : {200, 299, 309, 404}) {
    auto r = e2e::Fetch(server.Port(),
                        "GET /r?" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 500) << status;
    EXPECT_EQ(r.Header("Location"), "") << status;
  }
}

}  // namespace
}  // namespace tessary

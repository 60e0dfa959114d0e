#include "http/server.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "e2e/harness.hpp"
#include "http/router.hpp"
#include "http/server_impl.hpp"
#include "http/test_server.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using e2e::Exchange;
using e2e::ParseResponses;
using e2e::RawResult;

std::atomic<int> g_handled{0};

// Answers "<method> <path>" plus the request body it read.
asio::awaitable<Result<void>> echo(http::Context& ctx) {
  ++g_handled;
  std::string body = std::string(ctx.Method()) + " " + ctx.Path();
  if (ctx.HasBody()) {
    body += " body=";
    char buf[7];
    for (;;) {
      auto n = co_await ctx.ReadBody(asio::buffer(buf));
      if (!n)
        co_return Fail(n.error());
      if (*n == 0)
        break;
      body.append(buf, *n);
    }
    if (auto t = ctx.RequestTrailers().find("X-Sum"); t != ctx.RequestTrailers().end()) {
      body += " trailer=" + std::string(t->value());
    }
  }
  co_return co_await ctx.Response().Write(body);
}

asio::awaitable<Result<void>> ignoreBody(http::Context& ctx) {
  ++g_handled;
  co_return co_await ctx.Response().Write("ignored");
}

// Streams three flushed pieces, then trailers.
asio::awaitable<Result<void>> stream(http::Context& ctx) {
  for (std::string part : {"one,", "two,", "three"}) {
    if (auto r = co_await ctx.Response().Write(part); !r)
      co_return r;
    if (auto r = co_await ctx.Response().Flush(); !r)
      co_return r;
  }
  http::bhttp::fields trailers;
  trailers.set("X-Checksum", "abc");
  co_return co_await ctx.Response().Finish(&trailers);
}

// A piece written first, then the rest of the body (its size from the path) given to End.
asio::awaitable<Result<void>> end(http::Context& ctx) {
  if (auto r = co_await ctx.Response().Write("a,"); !r)
    co_return r;
  const std::size_t size = ctx.Path() == "/end/large" ? 40 * 1024 : 10;
  co_return co_await ctx.Response().End(std::string(size, 'b'));
}

asio::awaitable<Result<void>> abortMidway(http::Context& ctx) {
  if (auto r = co_await ctx.Response().Write("partial"); !r)
    co_return r;
  if (auto r = co_await ctx.Response().Flush(); !r)
    co_return r;
  ctx.Response().Abort();
  co_return Result<void>{};
}

std::promise<std::pair<bool, bool>>* g_cancel_seen = nullptr;

// Waits long; reports whether the wait was aborted and the context reads cancelled.
asio::awaitable<Result<void>> slow(http::Context& ctx) {
  asio::steady_timer t(ctx.Executor(), 30s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (g_cancel_seen)
    g_cancel_seen->set_value({ec == asio::error::operation_aborted, ctx.Cancelled()});
  co_return co_await ctx.Response().Write("late");
}

asio::awaitable<Result<void>> sleepy(http::Context& ctx) {
  asio::steady_timer t(ctx.Executor(), 300ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return co_await ctx.Response().Write("rested");
}

http::Handler testRoutes() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    r->Add("POST", "/ignore", ignoreBody);
    r->Add("GET", "/stream", stream);
    r->Add("GET", "/abort", abortMidway);
    r->AddPrefix("GET", "/end/", end);
    r->AddPrefix("HEAD", "/end/", end);
    r->Add("GET", "/slow", slow);
    r->Add("GET", "/sleepy", sleepy);
    r->AddCatchAll("GET", echo);
    r->AddCatchAll("HEAD", echo);
    r->AddCatchAll("POST", echo);
    return r;
  }();
  return router->Handler();
}

TEST(Server, RefusesMalformedAndAmbiguousRequests) {
  testhttp::TestServer server(testRoutes());
  struct Case {
    std::string name, raw;
    std::string status_line;
  };
  const Case cases[] = {
      {"both framings",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"both framings, TE first",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400"},
      {"length list",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd",
       "HTTP/1.1 400"},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"unknown coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501"},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 501"},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", "HTTP/1.1 400"},
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"space in field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      // A tunnel, at any target, and the forms of targets that are no path here.
      {"CONNECT", "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n",
       "HTTP/1.1 501"},
      {"CONNECT to a path", "CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501"},
      {"authority form", "GET evil.example:80 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"authority form, POST",
       "POST evil.example:443 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.1 400"},
      {"asterisk form", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"asterisk form, HEAD", "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"URI of another scheme", "GET mailto:a@x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"absolute form with user info", "GET http://u@x/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      // Host values that do not name one host.
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", "HTTP/1.1 400"},
      {"Host list", "GET / HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a.example b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with user info", "GET / HTTP/1.1\r\nHost: user@evil.example\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a tab", "GET / HTTP/1.1\r\nHost: a.example\tb\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a control byte", "GET / HTTP/1.1\r\nHost: a\x01.example\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: a.example:\r\n\r\n", "HTTP/1.1 400"},
      {"Host with port 0", "GET / HTTP/1.1\r\nHost: a.example:0\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a port too big", "GET / HTTP/1.1\r\nHost: a.example:65536\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with a port not a number", "GET / HTTP/1.1\r\nHost: a.example:8o\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with two ports", "GET / HTTP/1.1\r\nHost: a.example:80:80\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host, HTTP/1.0", "GET / HTTP/1.0\r\nHost: a.example, b.example\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_handled = 0;
    auto r = Exchange(server.Port(), c.raw + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
    EXPECT_TRUE(r.data.starts_with(c.status_line)) << r.data.substr(0, 60);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(g_handled.load(), 0);  // not even the request after it
    EXPECT_EQ(r.data.find("/after"), std::string::npos);
  }
}

TEST(Server, ServesTheTargetsAndHostsItTakes) {
  testhttp::TestServer server(testRoutes());
  const std::pair<std::string, std::string> cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: shop.example:8080\r\n\r\n", "GET /a"},
      {"GET /a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET /a"},
      {"GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET /a"},
      // The absolute form's path; the Host field still names the site.
      {"GET http://shop.example/a?b HTTP/1.1\r\nHost: shop.example\r\n\r\n", "GET /a"},
      // HTTP/1.0 may go without a Host, or send it empty.
      {"GET /a HTTP/1.0\r\n\r\n", "GET /a"},
      {"GET /a HTTP/1.0\r\nHost: \r\n\r\n", "GET /a"},
  };
  for (const auto& [raw, body] : cases) {
    SCOPED_TRACE(raw);
    auto r = e2e::Fetch(server.Port(), raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
  }
}

TEST(Server, AnswersOptionsAsteriskItself) {
  testhttp::TestServer server(testRoutes());
  g_handled = 0;
  auto r = Exchange(server.Port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  auto responses = ParseResponses(r.data);
  ASSERT_EQ(responses.size(), 1u) << r.data;
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].Header("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE");
  EXPECT_EQ(responses[0].Header("Content-Length"), "0");
  EXPECT_EQ(responses[0].body, "");
  EXPECT_EQ(g_handled.load(), 0);
}

TEST(Server, AcceptsLargeHeadersWithinTheLimit) {
  testhttp::TestServer server(testRoutes());
  const std::string cookie(60 * 1024, 'c');
  auto r =
      e2e::Fetch(server.Port(), "GET /big HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /big");
}

TEST(Server, SlowHeaderIsDisconnectedWithoutAnswer) {
  http::ServerOptions opts;
  opts.read_header_timeout = 200ms;
  testhttp::TestServer server(testRoutes(), opts);
  auto r = Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n", 5s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  testhttp::TestServer server(testRoutes(), {}, 4);
  std::string raw;
  raw += "GET /sleepy HTTP/1.1\r\nHost: x\r\n\r\n";
  raw += "POST /p1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  raw +=
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nskip";  // unread body drained
  raw +=
      "POST /p2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n";
  raw += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto r = Exchange(server.Port(), raw, 5s);
  auto responses = ParseResponses(r.data);
  ASSERT_EQ(responses.size(), 5u) << r.data;
  EXPECT_EQ(responses[0].body, "rested");
  EXPECT_EQ(responses[1].body, "POST /p1 body=hello");
  EXPECT_EQ(responses[2].body, "ignored");
  EXPECT_EQ(responses[3].body, "POST /p2 body=abcde trailer=5");
  EXPECT_EQ(responses[4].body, "GET /last");
  EXPECT_EQ(responses[4].Header("Connection"), "close");
  EXPECT_TRUE(r.closed);
}

TEST(Server, KeepAliveByVersion) {
  testhttp::TestServer server(testRoutes());
  struct Case {
    std::string name, raw;
    bool closed;
    std::string connection;
  };
  const Case cases[] = {
      {"1.1 default", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"1.0 default", "GET /a HTTP/1.0\r\n\r\n", true, "close"},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(server.Port(), c.raw, 500ms);
    auto responses = ParseResponses(r.data);
    ASSERT_EQ(responses.size(), 1u) << r.data;
    EXPECT_EQ(responses[0].body, "GET /a");
    EXPECT_EQ(responses[0].Header("Content-Length"), "6");
    EXPECT_EQ(responses[0].Header("Connection"), c.connection);
    EXPECT_EQ(r.closed, c.closed);
  }
}

TEST(Server, HeadSendsNoBody) {
  testhttp::TestServer server(testRoutes());
  auto r = Exchange(server.Port(),
                    "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
                    500ms);
  const auto blank = r.data.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_NE(r.data.find("Content-Length: 7\r\n"), std::string::npos);  // length of "HEAD /h"
  // The next response starts right after the HEAD response's header.
  EXPECT_TRUE(r.data.substr(blank + 4).starts_with("HTTP/1.1 200 OK")) << r.data;
  auto next = ParseResponses(r.data.substr(blank + 4));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].body, "GET /next");
}

TEST(Server, EndSendsTheWholeBodyWithItsLengthOrChunkedWhenLarge) {
  testhttp::TestServer server(testRoutes());
  struct Case {
    const char* request;
    std::size_t body;  // bytes after "a,"
    bool chunked;
  };
  const Case cases[] = {
      {"GET /end/small HTTP/1.1\r\nHost: x\r\n\r\n", 10, false},
      {"GET /end/large HTTP/1.1\r\nHost: x\r\n\r\n", 40 * 1024, true},
      {"HEAD /end/small HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    const bool head = std::string_view(tc.request).starts_with("HEAD");
    // A second request on the connection shows the first answer ended where it should.
    auto r = Exchange(
        server.Port(), std::string(tc.request) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", 500ms);
    const auto blank = r.data.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string head_part = r.data.substr(0, blank + 2);
    EXPECT_EQ(head_part.find("Transfer-Encoding: chunked\r\n") != std::string::npos, tc.chunked);
    if (!tc.chunked) {
      EXPECT_NE(head_part.find("Content-Length: 12\r\n"), std::string::npos) << head_part;
    }
    std::vector<e2e::HttpResponse> answers;
    if (head) {
      answers = ParseResponses(r.data.substr(blank + 4));
      ASSERT_EQ(answers.size(), 1u) << r.data;
    } else {
      answers = ParseResponses(r.data);
      ASSERT_EQ(answers.size(), 2u) << r.data.substr(0, 300);
      EXPECT_EQ(answers[0].body, "a," + std::string(tc.body, 'b'));
    }
    EXPECT_EQ(answers.back().body, "GET /next");
  }
}

TEST(Server, StreamsChunkedWithTrailers) {
  testhttp::TestServer server(testRoutes());
  auto r = Exchange(server.Port(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", 500ms);
  EXPECT_NE(r.data.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(
      r.data.find("\r\n\r\n4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\nX-Checksum: abc\r\n\r\n"),
      std::string::npos)
      << r.data;
  // HTTP/1.0 has no chunking: the body ends with the connection.
  auto old = Exchange(server.Port(), "GET /stream HTTP/1.0\r\n\r\n", 500ms);
  EXPECT_TRUE(old.closed);
  EXPECT_TRUE(old.data.ends_with("\r\n\r\none,two,three")) << old.data;
}

TEST(Server, AbortClosesWithoutCompletingTheBody) {
  testhttp::TestServer server(testRoutes());
  auto r = Exchange(server.Port(), "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  EXPECT_TRUE(r.closed);
  EXPECT_NE(r.data.find("7\r\npartial\r\n"), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("0\r\n\r\n"), std::string::npos);
}

TEST(Server, ClientGoingAwayCancelsTheHandler) {
  testhttp::TestServer server(testRoutes());
  // Closing right after the request, or after pipelining a byte of the next one: the handler
  // is cancelled either way.
  for (std::string after : {"", "G"}) {
    SCOPED_TRACE(after);
    std::promise<std::pair<bool, bool>> seen;
    g_cancel_seen = &seen;
    auto r = Exchange(server.Port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n" + after, 200ms);
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    const auto [aborted, cancelled] = fut.get();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(cancelled);
    g_cancel_seen = nullptr;
  }
}

TEST(Server, ShutdownLetsRequestsFinishAndClosesIdleConnections) {
  testhttp::TestServer server(testRoutes());
  auto running = std::async(std::launch::async, [&] {
    return e2e::Fetch(server.Port(), "GET /sleepy HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto idle = std::async(std::launch::async, [&] {
    return Exchange(server.Port(), "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  });
  std::this_thread::sleep_for(100ms);  // both requests are in
  EXPECT_TRUE(server.Shutdown(5s));
  auto done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "rested");
  auto idled = idle.get();
  EXPECT_TRUE(idled.closed);
  EXPECT_EQ(ParseResponses(idled.data).size(), 1u);
  EXPECT_THROW(e2e::Fetch(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::runtime_error);
}

TEST(Server, ShutdownDeadlineCancelsRequests) {
  testhttp::TestServer server(testRoutes());
  std::promise<std::pair<bool, bool>> seen;
  g_cancel_seen = &seen;
  auto client = std::async(std::launch::async, [&] {
    return Exchange(server.Port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  });
  std::this_thread::sleep_for(100ms);
  auto result = server.Shutdown(200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get().first);
  EXPECT_TRUE(client.get().closed);
  g_cancel_seen = nullptr;
}

// Writes half a page, then fails as a handler whose query broke off does.
asio::awaitable<Result<void>> failMidway(http::Context& ctx) {
  if (ctx.Path() == "/sized")
    ctx.Response().Header().set(http::bhttp::field::content_length, "100");
  if (auto r = co_await ctx.Response().Write("<html><body>half"); !r)
    co_return r;
  if (auto r = co_await ctx.Response().Flush(); !r)
    co_return r;
  co_return Fail("query failed");
}

TEST(Server, ErrorAfterCommitCutsTheResponse) {
  http::Router router;
  router.AddCatchAll("GET", failMidway);
  struct Case {
    std::string name;
    http::Handler handler;
    std::string path;
  };
  const Case cases[] = {
      {"router, chunked", router.Handler(), "/chunked"},
      {"router, Content-Length", router.Handler(), "/sized"},
      {"bare handler, chunked", failMidway, "/chunked"},
      {"bare handler, Content-Length", failMidway, "/sized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testhttp::TestServer server(c.handler);
    auto r = Exchange(
        server.Port(),
        "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
        2s);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data;
    EXPECT_NE(r.data.find("<html><body>half"), std::string::npos) << r.data;
    // Neither the chunked body's end nor the promised length arrives, and the connection ends.
    EXPECT_EQ(r.data.find("0\r\n\r\n"), std::string::npos) << r.data;
    EXPECT_EQ(r.data.find("/next"), std::string::npos);
    EXPECT_TRUE(ParseResponses(r.data).empty()) << r.data;
    EXPECT_TRUE(r.closed);
  }
}

TEST(ListenAddress, GoStyleForms) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    unsigned short port;
  };
  const Case cases[] = {
      {":8080", true, "::", 8080},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:80", true, "::1", 80},
      {"8080", false, "", 0},
      {":http", false, "", 0},
      {":70000", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ep = http::ParseListenAddress(c.addr);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(ep->address().to_string(), c.host);
    EXPECT_EQ(ep->port(), c.port);
  }
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Takes the connection over and echoes raw bytes up to a ".", starting with those already read
// past the request.
asio::awaitable<Result<void>> echoTunnel(http::Context& ctx) {
  auto [stream, buffer] = ctx.Hijack();
  std::string seen(static_cast<const char*>(buffer->data().data()), buffer->size());
  buffer->consume(buffer->size());
  while (seen.find('.') == std::string::npos) {
    char chunk[64];
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Result<void>{};
    seen.append(chunk, n);
  }
  const std::string reply = "echo:" + seen;
  co_await asio::async_write(*stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  co_return Result<void>{};
}

// Switches protocols, then echoes.
asio::awaitable<Result<void>> upgrade(http::Context& ctx) {
  ctx.Response().SetStatus(101);
  ctx.Response().Header().set(http::bhttp::field::upgrade, "echo");
  ctx.Response().Header().set(http::bhttp::field::connection, "Upgrade");
  if (auto r = co_await ctx.Response().Flush(); !r)
    co_return r;
  co_return co_await echoTunnel(ctx);
}

TEST(Server, HijackHandsOverTheConnectionAndItsBufferedBytes) {
  http::Router router;
  router.Add("GET", "/up", upgrade);
  testhttp::TestServer server(router.Handler());
  auto r =
      e2e::Exchange(server.Port(),
                    "GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"
                    "early bytes.",
                    2s);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.data;
  EXPECT_TRUE(r.data.ends_with("\r\n\r\necho:early bytes.")) << r.data;
  EXPECT_TRUE(r.closed);
}

// Like upgrade, but answers first and then blocks its thread for a while before taking the
// connection over, so bytes the client sends meanwhile reach the server while the handler runs.
asio::awaitable<Result<void>> upgradeLate(http::Context& ctx) {
  ctx.Response().SetStatus(101);
  ctx.Response().Header().set(http::bhttp::field::upgrade, "echo");
  ctx.Response().Header().set(http::bhttp::field::connection, "Upgrade");
  if (auto r = co_await ctx.Response().Flush(); !r)
    co_return r;
  std::this_thread::sleep_for(300ms);
  co_return co_await echoTunnel(ctx);
}

// Reads from `fd` until `needle` arrived, the peer closed, or nothing came for `wait`.
std::string readUntil(int fd, std::string_view needle, std::chrono::milliseconds wait) {
  std::string got;
  while (got.find(needle) == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0)
      break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(Server, HijackKeepsBytesReadWhileTheHandlerRan) {
  http::Router router;
  router.Add("GET", "/up", upgradeLate);
  testhttp::TestServer server(router.Handler(), {}, 2);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
  asio::write(sock,
              asio::buffer(std::string_view(
                  "GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")));
  std::string got = readUntil(sock.native_handle(), "\r\n\r\n", 5s);
  // The handler is still asleep: these bytes arrive before it takes the connection over.
  asio::write(sock, asio::buffer(std::string_view("late bytes.")));
  got += readUntil(sock.native_handle(), "bytes.", 5s);
  EXPECT_TRUE(got.ends_with("\r\n\r\necho:late bytes.")) << got;
}

TEST(Server, ShutdownCutsTunnelsWithoutWaitingForThem) {
  http::Router router;
  router.Add("GET", "/up", upgrade);
  testhttp::TestServer server(router.Handler());
  auto tunnel = std::async(std::launch::async, [&] {
    // Upgrades, then sends nothing more: the tunnel stays open until the server cuts it.
    return Exchange(server.Port(),
                    "GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n",
                    20s);
  });
  for (int i = 0; i < 200 && server.Server().OpenConnections() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the upgrade has gone through
  // A deadline the test would notice: before, shutdown waited all of it and failed.
  EXPECT_TRUE(server.Shutdown(20s));
  auto r = tunnel.get();
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.data;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(server.Server().OpenConnections(), 0u);
}

TEST(Server, UnansweredExpectContinueClosesInsteadOfDraining) {
  testhttp::TestServer server(testRoutes());
  auto r = e2e::Exchange(
      server.Port(),
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
      2s);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data;
  EXPECT_EQ(r.data.find("100 Continue"), std::string::npos);
  EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(r.closed);
  // A handler that reads the body gets it after the interim answer.
  auto echoed = e2e::Exchange(
      server.Port(),
      "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
      500ms);
  EXPECT_TRUE(echoed.data.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << echoed.data;
  EXPECT_TRUE(echoed.data.ends_with("POST /e body=hello"));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST(Server, BrokenChunkedBodyIsABadRequest) {
  testhttp::TestServer server(testRoutes());
  const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bodies[] = {
      "zz\r\nabc\r\n0\r\n\r\n",        // size is not hex
      "3\r\nabcdef\r\n0\r\n\r\n",      // chunk longer than its size
      "3;\x01=x\r\nabc\r\n0\r\n\r\n",  // control byte in an extension
  };
  for (const auto& body : bodies) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(body + (late ? " after the head" : " with the head"));
      g_handled = 0;
      std::vector<e2e::Piece> pieces;
      if (late) {
        pieces = {{0ms, head}, {100ms, body + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"}};
      } else {
        pieces = {{0ms, head + body + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"}};
      }
      auto r = e2e::Exchange(server.Port(), pieces, 2s);
      auto responses = e2e::ParseResponses(r.data);
      ASSERT_EQ(responses.size(), 1u) << r.data;
      EXPECT_EQ(responses[0].status, 400);
      EXPECT_TRUE(r.closed);
      if (late) {
        // Met by the handler's read, which fails with the HTTP error its error handler answers.
        EXPECT_EQ(g_handled.load(), 1);
        EXPECT_EQ(responses[0].body, "{\"error\":\"Bad Request\"}\n");
      } else {
        // Already broken in what came with the head: refused before any handler runs.
        EXPECT_EQ(g_handled.load(), 0);
      }
    }
  }
}

TEST(Server, TrailerSectionBeyondTheHeaderLimitIs431) {
  http::ServerOptions opts;
  opts.header_limit = 8 * 1024;
  testhttp::TestServer server(testRoutes(), opts);
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, body;
    int status;
  };
  const Case cases[] = {
      {"trailer within the limit",
       "3\r\nabc\r\n0\r\nX-Sum: " + std::string(7 * 1024, 's') + "\r\n\r\n", 200},
      {"one long trailer",
       "3\r\nabc\r\n0\r\nX-Sum: " + std::string(80 * 1024, 's') + "\r\n\r\n", 431},
      {"many trailers",
       [] {
         std::string b = "3\r\nabc\r\n0\r\n";
         for (int i = 0; i < 1000; ++i)
           b += "X-T" + std::to_string(i) + ": value\r\n";
         return b + "\r\n";
       }(),
       431},
      // A chunk's line that never ends is cut too, as a malformed body.
      {"long chunk extension", "3;x=" + std::string(80 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body after the head, so that the handler's read meets it.
    auto r = e2e::Exchange(server.Port(), {{0ms, head}, {100ms, c.body}}, 3s);
    auto responses = e2e::ParseResponses(r.data);
    if (responses.size() != 1) {
      ADD_FAILURE() << "answers: " << responses.size() << " " << r.data.substr(0, 200);
      continue;
    }
    EXPECT_EQ(responses[0].status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(responses[0].body, "POST /p body=abc trailer=" + std::string(7 * 1024, 's'));
    } else {
      EXPECT_TRUE(r.closed);
    }
  }
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

std::mutex g_threads_mu;
std::map<std::string, std::set<std::thread::id>> g_threads;  // remote address -> threads seen
// remote address -> the thread of each of its requests, in order
std::map<std::string, std::vector<std::thread::id>> g_order;

asio::awaitable<Result<void>> whichThread(http::Context& ctx) {
  {
    std::lock_guard lock(g_threads_mu);
    g_threads[std::string(ctx.RemoteAddr())].insert(std::this_thread::get_id());
    g_order[std::string(ctx.RemoteAddr())].push_back(std::this_thread::get_id());
  }
  if (ctx.Path() == "/quick")  // answered without waiting: the connection starts no watcher
    co_return co_await ctx.Response().Write("ok");
  // Waits once, so the rest of the request runs after a trip through the loop.
  asio::steady_timer t(ctx.Executor(), 1ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(g_threads_mu);
    g_threads[std::string(ctx.RemoteAddr())].insert(std::this_thread::get_id());
  }
  co_return co_await ctx.Response().Write("ok");
}

// Four event loops, one thread each, as the process runs them.
class LoopServer {
 public:
  explicit LoopServer(http::AcceptMode mode,
                      http::Handler handler = whichThread,
                      int loops = 4,
                      http::ServerOptions options = {}) {
    std::vector<asio::any_io_executor> executors;
    for (int i = 0; i < loops; ++i) {
      io_.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(io_.back()->get_executor());
    }
    options.accept = mode;
    server_ = std::make_unique<http::Server>(executors, std::move(handler), log_, options);
    auto listened = server_->Listen("127.0.0.1:0");
    if (!listened)
      throw std::runtime_error(listened.error().Message());
    served_ = asio::co_spawn(*io_[0], server_->Serve(), asio::use_future);
    for (auto& io : io_) {
      work_.emplace_back(asio::make_work_guard(*io));
      threads_.emplace_back([ctx = io.get()] { ctx->run(); });
    }
  }
  ~LoopServer() {
    // As the process does: serving has ended before the loops stop (a test that failed early
    // has not shut it down yet).
    if (!shut_)
      (void)Shutdown(1s);
    (void)served_.get();
    work_.clear();
    for (auto& io : io_)
      io->stop();
    for (auto& t : threads_)
      t.join();
  }
  int Port() const { return server_->Port(); }
  std::size_t OpenConnections() const { return server_->OpenConnections(); }
  Result<void> Shutdown(std::chrono::steady_clock::duration deadline) {
    shut_ = true;
    return asio::co_spawn(*io_[0], server_->Shutdown(deadline), asio::use_future).get();
  }

 private:
  log::Logger log_{[](std::string_view) {}};
  std::vector<std::unique_ptr<asio::io_context>> io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<http::Server> server_;
  std::future<Result<void>> served_;
  std::vector<std::thread> threads_;
  bool shut_ = false;
};

TEST(Server, EachConnectionStaysOnOneLoopAndTheLoopsShareThem) {
  for (auto mode : {http::AcceptMode::RoundRobin, http::AcceptMode::ReusePort}) {
    SCOPED_TRACE(mode == http::AcceptMode::RoundRobin ? "round robin" : "SO_REUSEPORT");
    {
      std::lock_guard lock(g_threads_mu);
      g_threads.clear();
    }
    http::ServerOptions still;  // this is about where connections go: none moves on
    still.balance_period = 0ms;
    LoopServer server(mode, whichThread, 4, still);
    // Sixteen connections at once, three keep-alive requests each.
    std::vector<std::future<RawResult>> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::async(std::launch::async, [&] {
        std::string raw;
        for (int r = 0; r < 3; ++r)
          raw += "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
        return Exchange(server.Port(), raw, 1s);
      }));
    }
    for (auto& c : clients)
      EXPECT_EQ(ParseResponses(c.get().data).size(), 3u);
    std::set<std::thread::id> loops;
    {
      std::lock_guard lock(g_threads_mu);
      EXPECT_EQ(g_threads.size(), 16u);
      for (const auto& [peer, threads] : g_threads) {
        EXPECT_EQ(threads.size(), 1u) << peer;  // never left its loop
        loops.insert(threads.begin(), threads.end());
      }
    }
    if (mode == http::AcceptMode::RoundRobin)
      EXPECT_EQ(loops.size(), 4u);  // handed out in turn: every loop got some
    else
      EXPECT_GE(loops.size(), 2u);  // the kernel's hash spreads them
    EXPECT_TRUE(server.Shutdown(5s));
  }
}

// Reads from `s` until `want` has arrived in full; false on a close or after `wait`.
bool ReadUntil(asio::ip::tcp::socket& s,
               std::string& got,
               std::string_view want,
               std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (got.find(want) == std::string::npos) {
    pollfd p{s.native_handle(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[512];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec)
      return false;
    got.append(buf, n);
  }
  return true;
}

std::thread::id onlyThreadOf(const std::string& peer) {
  std::lock_guard lock(g_threads_mu);
  const auto& seen = g_threads[peer];
  return seen.size() == 1 ? *seen.begin() : std::thread::id();
}

std::string peerOf(const asio::ip::tcp::socket& s) {
  const auto ep = s.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

TEST(Server, FillingPutsConnectionsOnTheFirstLoopsUntilEachHoldsItsShare) {
  {
    std::lock_guard lock(g_threads_mu);
    g_threads.clear();
  }
  http::ServerOptions options;
  options.fill = 3;
  options.balance_period = 0ms;
  LoopServer server(http::AcceptMode::Fill, whichThread, 3, options);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  const auto open = [&] {
    auto& c = clients.emplace_back(io);
    c.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
    asio::write(c, asio::buffer(std::string_view("GET /t HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    EXPECT_TRUE(ReadUntil(c, got, "\r\n\r\nok", 5s)) << got;
    return onlyThreadOf(peerOf(c));
  };
  // Three on the first loop, three on the second, three on the third, then the one with the
  // fewest: the first.
  std::vector<std::thread::id> loops;
  for (int i = 0; i < 10; ++i)
    loops.push_back(open());
  std::map<std::thread::id, int> per;
  for (const auto& t : loops)
    ++per[t];
  EXPECT_EQ(per.count(std::thread::id()), 0u);
  EXPECT_EQ(per.size(), 3u);
  EXPECT_EQ(loops[1], loops[0]);
  EXPECT_EQ(loops[2], loops[0]);
  EXPECT_NE(loops[3], loops[0]);
  EXPECT_EQ(loops[5], loops[3]);
  EXPECT_NE(loops[6], loops[0]);
  EXPECT_NE(loops[6], loops[3]);
  EXPECT_EQ(loops[8], loops[6]);
  EXPECT_EQ(loops[9], loops[0]);
  EXPECT_EQ(per[loops[0]], 4);
  // The first loop's connections close: the first loop has room again and takes the next.
  for (int i = 0; i < 3; ++i)
    clients[i].close();
  for (int i = 0; i < 200 && server.OpenConnections() > 7; ++i)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // the closed connections' counts are let go after that
  EXPECT_EQ(open(), loops[0]);
  EXPECT_TRUE(server.Shutdown(5s));
}

TEST(Server, ABusyLoopHandsKeptAliveConnectionsOnBetweenRequests) {
  // Every loop counts as busy and every other as spare: a connection moves after each request
  // that follows its arrival. Nothing of its requests may be lost on the way, pipelined or not.
  using namespace std::string_view_literals;
  {
    std::lock_guard lock(g_threads_mu);
    g_threads.clear();
    g_order.clear();
  }
  http::ServerOptions options;
  options.busy = 0;
  options.spare = 1001;
  options.balance_period = 1ms;
  LoopServer server(http::AcceptMode::Fill, whichThread, 2, options);
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
  std::string got;
  for (int i = 0; i < 6; ++i) {
    // Moving from the idle wait, and from the wait of a watcher still out.
    asio::write(c,
                asio::buffer(i % 2 == 0 ? "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"sv
                                        : "GET /t HTTP/1.1\r\nHost: x\r\n\r\n"sv));
    ASSERT_TRUE(ReadUntil(c, got, "\r\n\r\nok", 5s)) << got;
    got.clear();
    std::this_thread::sleep_for(20ms);  // the balancer measures again: the loop may move one more
  }
  {
    // Each request on the other loop: moved from the idle wait after /quick, from the
    // watcher's wait after /t.
    std::lock_guard lock(g_threads_mu);
    const auto& order = g_order[peerOf(c)];
    ASSERT_EQ(order.size(), 6u);
    for (std::size_t i = 1; i < order.size(); ++i)
      EXPECT_NE(order[i], order[i - 1]) << "request " << i;
  }
  // Three at once, and one whose header comes in two pieces.
  std::string three;
  for (int i = 0; i < 3; ++i)
    three += "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(c, asio::buffer(three));
  for (int i = 0; i < 100 && ParseResponses(got).size() < 3; ++i)
    ReadUntil(c, got, "never", 20ms);
  EXPECT_EQ(ParseResponses(got).size(), 3u) << got;
  got.clear();
  std::this_thread::sleep_for(5ms);
  asio::write(c, asio::buffer(std::string_view("GET /t HTTP/1.1\r\n")));
  std::this_thread::sleep_for(20ms);
  asio::write(c, asio::buffer(std::string_view("Host: x\r\n\r\n")));
  EXPECT_TRUE(ReadUntil(c, got, "\r\n\r\nok", 5s)) << got;
  {
    std::lock_guard lock(g_threads_mu);
    EXPECT_EQ(g_threads[peerOf(c)].size(), 2u);  // served on both loops
  }
  // Counted once, wherever it is (while it moves, it may be counted on neither loop).
  for (int i = 0; i < 100 && server.OpenConnections() != 1; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.OpenConnections(), 1u);
  // A moved connection is still an idle one to shutdown: closed at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(server.OpenConnections(), 0u);
}

TEST(Server, OnlyALoopWithDearRequestsOrAFullCPUHandsConnectionsOn) {
  // One 20 ms balance period of a loop thread, with the default thresholds (50 µs a request,
  // 950 per mille of a CPU).
  const http::ServerOptions options;
  constexpr std::int64_t kPeriod = 20'000'000;
  struct Case {
    const char* what;
    std::int64_t ran_ns;
    std::uint64_t requests;
    bool sheds;
  };
  for (const Case& c : {
           Case{"proxied requests at 20 us, the thread at 70 % of a CPU", 14'000'000, 700, false},
           Case{"pages at 350 us, the thread at 70 %", 14'000'000, 40, true},
           Case{"cheap requests, but the thread's own work fills a CPU", 19'500'000, 1950, true},
           Case{"just under both", 18'900'000, 400, false},
           Case{"exactly 50 us each", 10'000'000, 200, true},
           Case{"no request served: nothing to go by", 15'000'000, 0, true},
       }) {
    EXPECT_EQ(http::ShedsConnections(c.ran_ns, kPeriod, c.requests, options), c.sheds) << c.what;
  }
}

TEST(Server, CheapRequestsGatherOnTheBusiestLoopsWithRoom) {
  // One balance period, with the default marks (800 per mille, twice 8 connections).
  const http::ServerOptions options;
  constexpr std::size_t N = http::Server::Impl::kNowhere;
  struct Case {
    const char* what;
    std::vector<http::LoopShare> loops;
    std::vector<std::size_t> moves;
  };
  for (const Case& c : {
           Case{
               "two alike: the later gives to the first", {{300, 4, true}, {300, 4, true}}, {N, 0}},
           Case{"the lightest gives to the busiest that stays under the mark",
                {{200, 2, true}, {600, 6, true}, {700, 7, true}},
                {1, N, N}},
           Case{
               "one connection more would pass the mark", {{300, 3, true}, {760, 8, true}}, {N, N}},
           Case{"a loop over the mark gives none", {{850, 8, true}, {600, 4, true}}, {N, N}},
           Case{"dear requests, or a load still moving, on the giver",
                {{300, 4, true}, {200, 4, false}},
                {N, N}},
           Case{"the same on the taker", {{300, 4, false}, {200, 4, true}}, {N, N}},
           Case{"a loop with twice fill's connections takes no more",
                {{300, 16, true}, {100, 2, true}},
                {N, N}},
           Case{"an idle loop is not woken for them", {{300, 3, true}, {0, 0, true}}, {N, N}},
           Case{"two give to the busiest while it has room",
                {{100, 1, true}, {300, 3, true}, {500, 5, true}},
                {2, 2, N}},
           Case{"a loop that takes gives nothing in the same period",
                {{200, 1, true}, {300, 6, true}, {650, 8, true}},
                {1, N, N}},
       }) {
    auto loops = c.loops;
    EXPECT_EQ(http::GatherMoves(loops, options), c.moves) << c.what;
    // The loads the moves leave: the giver's share goes with its connection.
    unsigned before = 0, after = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      before += c.loops[i].load;
      after += loops[i].load;
      EXPECT_LT(loops[i].load, c.moves[i] == N ? 1000U : c.loops[i].load) << c.what;
    }
    EXPECT_EQ(after, before) << c.what;
  }
  http::ServerOptions off;
  off.gather = 0;
  std::vector<http::LoopShare> alike{{300, 4, true}, {300, 4, true}};
  EXPECT_EQ(http::GatherMoves(alike, off), (std::vector<std::size_t>{N, N}));
}

TEST(Server, TwoLightClientsEndUpOnOneLoop) {
  // One connection per loop to begin with (fill 1); each loop is woken for one client's cheap
  // requests, so the second loop's connection moves to the first, and nothing is lost on the way.
  {
    std::lock_guard lock(g_threads_mu);
    g_threads.clear();
    g_order.clear();
  }
  http::ServerOptions options;
  options.fill = 1;
  options.balance_period = 5ms;
  options.cheap_request = 10ms;  // cheap even in a sanitizer build
  LoopServer server(http::AcceptMode::Fill, whichThread, 2, options);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 2; ++i) {
    auto& c = clients.emplace_back(io);
    c.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
  }
  const auto lastThread = [](const asio::ip::tcp::socket& c) {
    std::lock_guard lock(g_threads_mu);
    const auto& order = g_order[peerOf(c)];
    return order.empty() ? std::thread::id() : order.back();
  };
  int requests = 0;
  for (; requests < 500; ++requests) {
    for (auto& c : clients) {
      asio::write(c, asio::buffer(std::string_view("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")));
      std::string got;
      ASSERT_TRUE(ReadUntil(c, got, "\r\n\r\nok", 5s)) << got;
    }
    if (requests == 0)  // placed on a loop each
      EXPECT_NE(lastThread(clients[0]), lastThread(clients[1]));
    else if (lastThread(clients[0]) == lastThread(clients[1]))
      break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(requests, 500) << "never gathered";
  for (int i = 0; i < 100 && server.OpenConnections() != 2; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.OpenConnections(), 2u);
  EXPECT_TRUE(server.Shutdown(5s));
}

TEST(Server, ClientsTakingTurnsOnOneLoopGetEveryAnswer) {
  // Each client sends its next request as soon as it has its answer, so the loop finds some of
  // them at once after its turn and waits for others: no request may be lost either way.
  using namespace std::string_view_literals;
  LoopServer server(http::AcceptMode::Fill, whichThread, 1);
  std::vector<std::future<int>> clients;
  for (int k = 0; k < 4; ++k) {
    clients.push_back(std::async(std::launch::async, [&server, k] {
      asio::io_context io;
      asio::ip::tcp::socket c(io);
      c.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
      int answered = 0;
      for (int i = 0; i < 300; ++i) {
        // Now and then one that waits, so that a watcher is out when the answer goes.
        asio::write(c, asio::buffer((i + k) % 50 == 0 ? "GET /t HTTP/1.1\r\nHost: x\r\n\r\n"sv
                                                      : "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"sv));
        std::string got;
        if (!ReadUntil(c, got, "\r\n\r\nok", 5s))
          break;
        ++answered;
      }
      return answered;
    }));
  }
  for (auto& c : clients)
    EXPECT_EQ(c.get(), 300);
  EXPECT_TRUE(server.Shutdown(5s));
}

std::atomic<int> g_cancelled_waits{0};

asio::awaitable<Result<void>> waitForCancel(http::Context& ctx) {
  asio::steady_timer t(ctx.Executor(), 30s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted && ctx.Cancelled())
    ++g_cancelled_waits;
  co_return co_await ctx.Response().Write("late");
}

TEST(Server, AClientThatHalfClosesAfterItsRequestGetsTheAnswerAndTheClose) {
  // A kept-alive client's next request and its FIN in one segment (corked), so one report of the
  // socket turning readable, while the loop waits for the request: after the answer the server
  // must still see the FIN, at once, not when the idle timer next looks at the connection.
  LoopServer server(http::AcceptMode::RoundRobin, testRoutes(), 1);
  const int fd = e2e::Connect(server.Port());
  std::string data;
  bool closed = false;
  auto collect = [&](std::size_t answers) {
    const auto until = std::chrono::steady_clock::now() + 700ms;  // the idle timer's period is 1 s
    while (!closed && ParseResponses(data).size() < answers &&
           std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0)
        continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        closed = true;
      else
        data.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto send = [&](std::string_view request) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  };
  send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  collect(1);
  std::this_thread::sleep_for(50ms);  // the loop's look after its answer has found nothing
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  collect(3);  // more than come: until the close, or the deadline
  ::close(fd);
  auto responses = ParseResponses(data);
  ASSERT_EQ(responses.size(), 2u) << data;
  EXPECT_EQ(responses[1].body, "GET /half");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.Shutdown(5s));
}

TEST(Server, OnLoopsOfTheirOwnEveryGoneClientCancelsItsHandler) {
  // With one thread per loop (as the process runs), several clients at once leave while their
  // handlers wait: each handler is cancelled, with or without a pipelined byte, while quick
  // requests on the same loops keep being answered.
  static http::Router* router = [] {
    auto* r = new http::Router();
    r->Add("GET", "/wait", waitForCancel);
    r->AddCatchAll("GET", whichThread);
    return r;
  }();
  g_cancelled_waits = 0;
  LoopServer server(http::AcceptMode::RoundRobin, router->Handler(), 2);
  constexpr int kLeaving = 8;
  std::vector<std::future<RawResult>> clients;
  for (int i = 0; i < kLeaving; ++i) {
    const std::string after = i % 2 == 0 ? "" : "G";
    clients.push_back(std::async(std::launch::async, [&server, after] {
      return Exchange(server.Port(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + after, 300ms);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    const auto quick = Exchange(server.Port(), "GET /t HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
    EXPECT_NE(quick.data.find("HTTP/1.1 200"), std::string::npos) << quick.data;
  }
  for (auto& c : clients)
    EXPECT_EQ(c.get().data, "");  // gone before any answer
  for (int i = 0; i < 100 && g_cancelled_waits < kLeaving; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_cancelled_waits, kLeaving);
  EXPECT_TRUE(server.Shutdown(5s));
}

TEST(Server, ConnectionsIdleForSecondsStillServeAndStillDrain) {
  // Kept-alive connections idle for over a period give their read buffer back and wait without
  // one; their next request must be read whole, and shutdown must still close them at once.
  // Answered at once, so the handler never waits and the next request is read by the idle read
  // (a handler that waits leaves it to the watcher, which holds no buffer).
  LoopServer server(http::AcceptMode::RoundRobin,
                    [](http::Context& ctx) -> asio::awaitable<Result<void>> {
                      co_return co_await ctx.Response().Write("ok");
                    });
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {  // one on each loop
    clients.emplace_back(io);
    clients.back().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
    asio::write(clients.back(),
                asio::buffer(std::string_view("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    ASSERT_TRUE(ReadUntil(clients.back(), got, "\r\n\r\nok", 5s)) << got;
  }
  std::this_thread::sleep_for(2500ms);
  // A request in two pieces, the second after a pause, on the first two.
  for (int i = 0; i < 2; ++i) {
    auto& c = clients[i];
    asio::write(c, asio::buffer(std::string_view("GET /b HTTP/1.1\r\n")));
    std::this_thread::sleep_for(50ms);
    asio::write(c, asio::buffer(std::string_view("Host: x\r\n\r\n")));
    std::string got;
    EXPECT_TRUE(ReadUntil(c, got, "\r\n\r\nok", 5s)) << got;
  }
  // The other two are still idle: shutdown closes them without waiting for its deadline.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (int i = 2; i < 4; ++i) {
    std::string got;
    EXPECT_FALSE(ReadUntil(clients[i], got, "x", 2s));
    EXPECT_EQ(got, "");
  }
}

TEST(Server, ABurstOfConnectionsIsTakenInOneTurnOfTheLoop) {
  // Connections that queued up while the loop was busy are all accepted at once: taking one
  // per turn would keep the last of a burst of hundreds waiting for as many turns. One loop, so
  // no connection is served before the accepting is done.
  const LoopServer* self = nullptr;
  std::atomic<bool> allQueued{false};
  std::atomic<std::size_t> openAtFirstCount{0};
  LoopServer server(
      http::AcceptMode::RoundRobin,
      [&](http::Context& ctx) -> asio::awaitable<Result<void>> {
        if (ctx.Path() == "/block") {
          // The loop's thread is busy until the whole burst waits in the backlog.
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (!allQueued && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        } else {
          std::size_t none = 0;
          openAtFirstCount.compare_exchange_strong(none, self->OpenConnections());
        }
        co_return co_await ctx.Response().Write("ok");
      },
      1);
  self = &server;
  constexpr std::size_t kBurst = 50;
  auto blocking = std::async(std::launch::async, [&] {
    return Exchange(
        server.Port(), "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 15s);
  });
  std::this_thread::sleep_for(100ms);  // the loop is in the handler
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.emplace_back(io);
    burst.back().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
    asio::write(burst.back(),
                asio::buffer(std::string_view("GET /count HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  allQueued = true;
  for (auto& s : burst) {
    std::string got;
    EXPECT_TRUE(ReadUntil(s, got, "ok", 10000ms));
  }
  EXPECT_EQ(ParseResponses(blocking.get().data).size(), 1u);
  // Every connection of the burst (the blocked one may have closed by then); one at a time
  // gave 2.
  EXPECT_GE(openAtFirstCount.load(), kBurst);
  EXPECT_TRUE(server.Shutdown(5s));
}

TEST(Server, APortInUseIsRefusedHoweverManyLoopsListen) {
  // A server already serving with SO_REUSEPORT: a second one, with one loop or four, must not
  // join its port.
  LoopServer first(http::AcceptMode::ReusePort);
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  log::Logger quiet{[](std::string_view) {}};
  for (std::size_t loops : {1u, 4u}) {
    SCOPED_TRACE(loops);
    std::vector<std::unique_ptr<asio::io_context>> io;
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < loops; ++i) {
      io.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(io.back()->get_executor());
    }
    http::ServerOptions options;
    options.accept = http::AcceptMode::ReusePort;
    http::Server second(executors, whichThread, quiet, options);
    auto listened = second.Listen(addr);
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().Message(), "listen tcp " + addr + ": Address already in use");
  }
  EXPECT_TRUE(first.Shutdown(5s));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// One client's late-body pipeline (e2e::LateBodyPipeline) against the echo handler. Returns what
// went wrong, empty when all three answers are whole and in order.
std::string LateBodySequence(int port, int seed) {
  const std::string first = e2e::PatternedBody(10, seed);
  const std::string second = e2e::PatternedBody(3000, seed + 1);
  auto got = Exchange(port,
                      e2e::LateBodyPipeline("/sink", first, "/sink2", second,
                                            "GET /echo HTTP/1.1\r\nHost: x\r\n"
                                            "Connection: close\r\n\r\n"),
                      5s);
  auto responses = ParseResponses(got.data);
  if (responses.size() != 3)
    return fmt::format("{} answers: {}", responses.size(), got.data.substr(0, 300));
  if (responses[0].body != "POST /sink body=" + first)
    return "first answer: " + responses[0].body.substr(0, 100);
  if (responses[1].body != "POST /sink2 body=" + second)
    return "second answer: " + responses[1].body.substr(0, 100);
  if (responses[2].body != "GET /echo")
    return "third answer: " + responses[2].body.substr(0, 100);
  return {};
}

TEST(Server, ALateBodyAfterAPipelinedRequestIsReadWhole) {
  // The first request's watcher is out when the second request's head is already buffered: the
  // second body must be read by one reader only, whole, and the request after it answered.
  LoopServer server(http::AcceptMode::RoundRobin, echo, 4);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(LateBodySequence(server.Port(), i), "") << "try " << i;
  // Many at once, so the readers of several connections share loops and their heap.
  std::vector<std::future<std::string>> clients;
  for (int c = 0; c < 16; ++c) {
    clients.push_back(std::async(std::launch::async, [&server, c] {
      std::string failures;
      for (int i = 0; i < 5; ++i)
        failures += LateBodySequence(server.Port(), c * 100 + i);
      return failures;
    }));
  }
  for (auto& c : clients)
    EXPECT_EQ(c.get(), "");
  EXPECT_TRUE(server.Shutdown(5s));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Waits the milliseconds its path's second segment names (/w/<ms>/<id>), then answers as echo.
asio::awaitable<Result<void>> waitThenEcho(http::Context& ctx) {
  const std::string& path = ctx.Path();
  const auto ms = std::stoi(path.substr(3, path.find('/', 3) - 3));
  if (ms > 0) {
    asio::steady_timer t(ctx.Executor(), std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return co_await echo(ctx);
}

// One client of the stress test: rounds of pipelined GETs and POSTs (bodies with a length or
// chunked), sent in pieces split at random points with random pauses, some handlers waiting past
// the watch period. Each answer must be its own request's, byte for byte; once `stopping` is
// set, a connection may end early, but what came back must still be in order and whole.
std::string StressClient(int port, int client, int rounds, const std::atomic<bool>& stopping) {
  std::mt19937 rng(static_cast<unsigned>(client) * 7919u + 1u);
  const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  asio::io_context io;
  std::optional<asio::ip::tcp::socket> sock;
  for (int round = 0; round < rounds; ++round) {
    if (!sock) {
      sock.emplace(io);
      boost::system::error_code ec;
      sock->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (ec)
        return stopping ? "" : "connect: " + ec.message();
    }
    std::string raw;
    std::vector<std::string> expected;
    const int count = pick(1, 5);
    const bool closing = pick(0, 9) == 0;
    for (int q = 0; q < count; ++q) {
      static constexpr int kWaits[] = {0, 0, 0, 0, 0, 60, 120};
      const std::string path = fmt::format("/w/{}/c{}r{}q{}", kWaits[pick(0, 6)], client, round, q);
      const bool last = q + 1 == count;
      const std::string close = closing && last ? "Connection: close\r\n" : "";
      if (pick(0, 2) == 0) {
        raw += fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, close);
        expected.push_back("GET " + path);
        continue;
      }
      const std::string body = e2e::PatternedBody(static_cast<std::size_t>(pick(1, 6000)),
                                                  client * 1000 + round * 10 + q);
      if (pick(0, 3) == 0) {
        raw += fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n{}\r\n",
                           path, close);
        for (std::size_t at = 0; at < body.size();) {
          const auto n = std::min(body.size() - at, static_cast<std::size_t>(pick(1, 2000)));
          raw += fmt::format("{:x}\r\n{}\r\n", n, body.substr(at, n));
          at += n;
        }
        raw += "0\r\n\r\n";
      } else {
        raw += fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", path,
                           body.size(), close, body);
      }
      expected.push_back("POST " + path + " body=" + body);
    }
    // Split at random points, with pauses from none to past the watch period.
    std::vector<std::size_t> cuts;
    for (int i = pick(0, 3); i > 0; --i)
      cuts.push_back(static_cast<std::size_t>(pick(1, static_cast<int>(raw.size()) - 1)));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(raw.size());
    std::size_t from = 0;
    boost::system::error_code ec;
    for (const auto cut : cuts) {
      if (from > 0) {
        static constexpr int kPauses[] = {0, 1, 5, 30, 70};
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauses[pick(0, 4)]));
      }
      asio::write(*sock, asio::buffer(raw.data() + from, cut - from), ec);
      if (ec)
        break;
      from = cut;
    }
    std::string got;
    std::vector<e2e::HttpResponse> answers;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (answers.size() < expected.size() && std::chrono::steady_clock::now() < until) {
      pollfd pfd{sock->native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0)
        continue;
      char buf[16384];
      const ssize_t n = ::recv(sock->native_handle(), buf, sizeof buf, 0);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
      answers = ParseResponses(got);
    }
    for (std::size_t i = 0; i < answers.size() && i < expected.size(); ++i) {
      if (answers[i].body != expected[i])
        return fmt::format("client {} round {} answer {}: {} instead of {}", client, round, i,
                           answers[i].body.substr(0, 80), expected[i].substr(0, 80));
    }
    if (answers.size() > expected.size())
      return fmt::format("client {} round {}: {} answers to {} requests", client, round,
                         answers.size(), expected.size());
    if (answers.size() < expected.size()) {
      if (stopping)
        return "";
      return fmt::format("client {} round {}: {} of {} answers", client, round, answers.size(),
                         expected.size());
    }
    if (closing)
      sock.reset();
  }
  return "";
}

TEST(Server, PipelinedRequestsStayWithTheirOwnAnswersUnderMovesAndShutdown) {
  http::ServerOptions options;
  // Every loop busy and every other spare: kept-alive connections move between requests.
  options.busy = 0;
  options.spare = 1001;
  options.balance_period = 1ms;
  LoopServer server(http::AcceptMode::Fill, waitThenEcho, 4, options);
  std::atomic<bool> stopping{false};
  {
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < 12; ++c)
      clients.push_back(std::async(std::launch::async, [&, c] {
        return StressClient(server.Port(), c, 12, stopping);
      }));
    for (auto& c : clients)
      EXPECT_EQ(c.get(), "");
  }
  // A shutdown while clients are in the middle of their pipelines: what each gets back is still
  // its own, in order.
  std::vector<std::future<std::string>> clients;
  for (int c = 100; c < 108; ++c)
    clients.push_back(std::async(std::launch::async, [&, c] {
      return StressClient(server.Port(), c, 1000, stopping);
    }));
  std::this_thread::sleep_for(300ms);
  stopping = true;
  (void)server.Shutdown(2s);
  for (auto& c : clients)
    EXPECT_EQ(c.get(), "");
}

// How a handler of clientWaits ended, by path: its read or write failed, its request was
// cancelled.
struct Outcome {
  bool failed = false;
  bool cancelled = false;
};
std::mutex g_outcomes_mu;
std::map<std::string, Outcome> g_outcomes;
std::atomic<int> g_holding{0};      // handlers of /hold waiting
std::atomic<bool> g_hold{false};    // while set, /hold waits

void record(const http::Context& ctx, bool failed) {
  std::lock_guard lock(g_outcomes_mu);
  g_outcomes[ctx.Path()] = {failed, ctx.Cancelled()};
}

// The outcome of `path`'s handler once it has one, within `wait`.
std::optional<Outcome> outcomeOf(const std::string& path, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(g_outcomes_mu);
      if (auto it = g_outcomes.find(path); it != g_outcomes.end())
        return it->second;
    }
    if (std::chrono::steady_clock::now() > until)
      return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// /upload...: reads the body; /flood: writes up to 512 MiB; /hold: waits while g_hold;
// /sleepy: waits 150 ms (the connection watches its client meanwhile). Then answers "done".
asio::awaitable<Result<void>> clientWaits(http::Context& ctx) {
  const std::string path = ctx.Path();
  if (path.starts_with("/upload")) {
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
      auto n = co_await ctx.ReadBody(asio::buffer(buf));
      if (!n) {
        record(ctx, true);
        co_return Fail(n.error());
      }
      if (*n == 0)
        break;
      total += *n;
    }
    record(ctx, false);
    co_return co_await ctx.Response().Write("read " + std::to_string(total));
  }
  if (path == "/flood") {
    const std::string piece(64 * 1024, 'f');
    for (int i = 0; i < 8192; ++i) {
      if (auto w = co_await ctx.Response().Write(piece); !w) {
        record(ctx, true);
        co_return w;
      }
    }
    record(ctx, false);
    co_return Result<void>{};
  }
  asio::steady_timer t(ctx.Executor());
  if (path == "/hold") {
    ++g_holding;
    while (g_hold) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --g_holding;
  }
  if (path == "/sleepy") {
    t.expires_after(150ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return co_await ctx.Response().Write("done");
}

// A client on a plain blocking socket.
class Peer {
 public:
  explicit Peer(int port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    if (receive_buffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  void Send(std::string_view s) {
    boost::system::error_code ec;  // a peer the server cut finds out by reading
    asio::write(socket_, asio::buffer(s), ec);
  }
  // Asks for `path` and waits for the answer's body "done".
  bool Ask(std::string_view path, std::chrono::milliseconds wait = 5000ms) {
    got.clear();
    Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    return Await("\r\n\r\ndone", wait);
  }
  bool Await(std::string_view want, std::chrono::milliseconds wait) {
    return ReadUntil(socket_, got, want, wait);
  }
  // True when the server closes (or resets) the connection within `wait`; what arrives before
  // is kept in `got`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char buf[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec)
        return true;
      got.append(buf, n);
    }
  }
  std::string got;

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Runs `check(port, open_connections)` against a server with one executor for several threads
// (a strand per connection) and one with two loops of their own: each times its clients.
template <typename Check>
void OnBothServers(http::ServerOptions options, const Check& check) {
  {
    SCOPED_TRACE("one executor, two threads");
    testhttp::TestServer server(clientWaits, options, 2);
    check(server.Port(), [&] { return server.Server().OpenConnections(); });
  }
  {
    SCOPED_TRACE("two loops");
    options.balance_period = 0ms;  // no moves: connections wait in the order they came
    LoopServer server(http::AcceptMode::RoundRobin, clientWaits, 2, options);
    check(server.Port(), [&] { return server.OpenConnections(); });
  }
}

TEST(Server, KeptAliveConnectionsCloseAtTheKeepAliveTimeoutWhileBusyOnesAreServed) {
  http::ServerOptions options;
  options.keepalive_timeout = 500ms;
  OnBothServers(options, [](int port, const auto&) {
    // Idle after a quick answer, and after one the connection watched its client through.
    Peer quick(port);
    ASSERT_TRUE(quick.Ask("/a"));
    Peer watched(port);
    ASSERT_TRUE(watched.Ask("/sleepy"));
    // A client asking every 50 ms meanwhile is never idle that long.
    Peer busy(port);
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(busy.Ask("/b")) << i;
      std::this_thread::sleep_for(50ms);
    }
    quick.got.clear();
    watched.got.clear();
    EXPECT_TRUE(quick.ClosedWithin(5000ms));
    EXPECT_TRUE(watched.ClosedWithin(5000ms));
    EXPECT_EQ(quick.got + watched.got, "");  // closed without a word
    EXPECT_TRUE(busy.Ask("/b"));
  });
}

TEST(Server, SlowBodiesAndSlowReadersAreCutWhileOthersAreServed) {
  http::ServerOptions options;
  options.body_timeout = 400ms;
  options.send_timeout = 400ms;
  options.min_rate = 1000;
  OnBothServers(options, [](int port, const auto&) {
    {
      std::lock_guard lock(g_outcomes_mu);
      g_outcomes.clear();
    }
    // A body at 20 bytes a second, where 1,000 are the least: cut, without an answer.
    auto trickle = std::async(std::launch::async, [port] {
      Peer p(port);
      p.Send("POST /upload/trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
      for (int i = 0; i < 200; ++i) {
        p.Send("x");
        if (p.ClosedWithin(50ms))
          return p.got;
      }
      return std::string("still open after 10 s");
    });
    // A client that takes nothing of a large answer.
    Peer reader(port, 4096);
    reader.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    // A body at 10,000 bytes a second, and plain requests, meanwhile.
    auto steady = std::async(std::launch::async, [port] {
      Peer p(port);
      p.Send("POST /upload/steady HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n");
      for (int i = 0; i < 20; ++i) {
        p.Send(std::string(500, 'y'));
        std::this_thread::sleep_for(50ms);
      }
      return p.Await("read 10000", 5000ms);
    });
    Peer other(port);
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(other.Ask("/a")) << i;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(trickle.get(), "");
    EXPECT_TRUE(steady.get());
    for (const char* path : {"/upload/trickle", "/flood"}) {
      SCOPED_TRACE(path);
      const auto cut = outcomeOf(path, 10000ms);
      ASSERT_TRUE(cut.has_value()) << "never cut";
      EXPECT_TRUE(cut->failed);
      EXPECT_TRUE(cut->cancelled);  // what the request awaited elsewhere was given up too
    }
    const auto served = outcomeOf("/upload/steady", 0ms);
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->failed);
    EXPECT_TRUE(other.Ask("/a"));
  });
}

TEST(Server, PastTheConnectionLimitTheOldestIdleConnectionMakesRoom) {
  http::ServerOptions options;
  options.max_connections = 20;
  OnBothServers(options, [](int port, const auto& open) {
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<Peer>(port));
      ASSERT_TRUE(idle.back()->Ask("/a")) << i;
      std::this_thread::sleep_for(2ms);  // each idle since after the one before
    }
    Peer late(port);
    EXPECT_TRUE(late.Ask("/late"));
    EXPECT_TRUE(idle[0]->ClosedWithin(5000ms));
    for (int i = 1; i < 20; ++i)
      EXPECT_TRUE(idle[i]->Ask("/again")) << i;
    EXPECT_EQ(open(), 20u);
  });
}

TEST(Server, AtTheConnectionLimitWithNoneIdleNewConnectionsWaitForRoom) {
  http::ServerOptions options;
  options.max_connections = 4;
  OnBothServers(options, [](int port, const auto&) {
    g_hold = true;
    std::vector<std::unique_ptr<Peer>> busy;
    for (int i = 0; i < 4; ++i) {
      busy.push_back(std::make_unique<Peer>(port));
      busy.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 500 && g_holding < 4; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(g_holding, 4);
    // Connected (the kernel's backlog takes it) but not taken: no answer while all four work.
    Peer waiting(port);
    waiting.Send("GET /waited HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(waiting.Await("done", 300ms)) << waiting.got;
    g_hold = false;
    for (auto& b : busy)
      EXPECT_TRUE(b->Await("done", 5000ms));
    EXPECT_TRUE(waiting.Await("done", 5000ms));
  });
}

}  // namespace
}  // namespace tessary

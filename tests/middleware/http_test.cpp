/*
 * Tests the HTTP middleware: request ids, the real client address, the access log, recovery from
 * throws and the error handler. Small handlers that answer, fail, throw or break off are mounted
 * in Chain, which runs the stages on a real local server and captures the log. Most tests send a
 * request over a socket, then check both what the client received and which records were logged,
 * in which order. A record can arrive after its response, so tests wait for a number of records
 * before they look at them.
 */
#include "middleware/http.hpp"

#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/json.hpp"
#include "http/test_server.hpp"
#include "middleware/session_slot.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects log records as parsed JSON objects.
class CapturedLog {
 public:
  // The sink runs on whichever thread logs, while the test reads from its own, hence the lock. A
  // line that is not a JSON object makes the parse throw.
  CapturedLog()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          records_.push_back(boost::json::parse(line).as_object());
        }) {}
  log::Logger& Logger() { return logger_; }
  // Waits until `count` records arrived (the access log line may follow the response).
  std::vector<boost::json::object> Wait(std::size_t count) {
    // Up to 500 tries 10 ms apart, so about five seconds. After that it returns whatever is there,
    // possibly fewer than asked for, and callers must check the size before they index.
    for (int i = 0; i < 500; ++i) {
      {
        // Held in a scope of its own so that it is released before the sleep; otherwise the sink
        // could not add the record being waited for.
        std::lock_guard lock(mu_);
        if (records_.size() >= count)
          return records_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<boost::json::object> records_;
  // Declared last, so it is built after the mutex and the records its sink uses, and destroyed
  // before them.
  log::Logger logger_;
};

// Sends back what the request id and real address stages stored in the context, so a test can see
// in the body what a handler would see.
asio::awaitable<Result<void>> ok(http::Context& ctx) {
  boost::json::object o;
  auto* id = ctx.Get("X-Request-Id");
  auto* ip = ctx.Get("real_ip");
  o["ctx_id"] = id && id->Text() ? *id->Text() : "";
  o["real_ip"] = ip && ip->Text() ? *ip->Text() : "<none>";
  co_return co_await http::JSON(ctx, 200, o);
}
asio::awaitable<Result<void>> httpError(http::Context&) {
  co_return Fail(Error::HTTP(503, "app db unavailable"));
}
asio::awaitable<Result<void>> wrappedHTTPError(http::Context&) {
  // The wrapping text is for the log only: the client gets "product not found", while the record
  // reads "load page: code=404, message=product not found".
  co_return Fail(Error::HTTP(404, "product not found").Wrap("load page"));
}
asio::awaitable<Result<void>> plainError(http::Context&) {
  // An error without a status: the client gets a 500 with a general message, and "boom" appears
  // only in the log.
  co_return Fail("boom");
}
asio::awaitable<Result<void>> nonTextError(http::Context&) {
  // A status without a message: the 418 is kept and the body falls back to the general text.
  co_return Fail(Error::HTTP(418, std::nullopt));
}
asio::awaitable<Result<void>> throws(http::Context&) {
  throw std::runtime_error("kaboom");
  // Never reached, but it makes this function a coroutine, so the exception is thrown when the
  // handler is awaited and not while it is being called. The other throwing handlers end the same
  // way.
  co_return Result<void>{};
}
// The flush sends the 200 and the start of the page before the throw, so it is too late for a 500
// answer and the stages can only cut the response.
asio::awaitable<Result<void>> throwsAfterCommit(http::Context& ctx) {
  (void)co_await ctx.Response().Write("<html>");
  (void)co_await ctx.Response().Flush();
  throw std::runtime_error("render broke");
  co_return Result<void>{};
}
// The same half-sent page, but the error is returned, so it takes the path through the error
// handler instead of the one through Recover.
asio::awaitable<Result<void>> errorAfterCommit(http::Context& ctx) {
  (void)co_await ctx.Response().Write("<html>");
  (void)co_await ctx.Response().Flush();
  co_return Fail("menu query failed: gone");
}
asio::awaitable<Result<void>> aborts(http::Context& ctx) {
  (void)co_await ctx.Response().Write("<html>");
  (void)co_await ctx.Response().Flush();
  ctx.Response().Abort();
  // This exception marks a deliberate end: Recover logs it as "response aborted" and not as "panic
  // recovered".
  throw http::ErrAbortHandler();
  co_return Result<void>{};
}
// Streams until the client is gone, then gives the response up as the proxy does.
asio::awaitable<Result<void>> endless(http::Context& ctx) {
  const std::string piece(64 * 1024, 'x');
  for (;;) {
    // Either call fails once the connection is gone, and that is the only way out of the loop.
    if (!co_await ctx.Response().Write(piece) || !co_await ctx.Response().Flush()) {
      ctx.Response().Abort();
      throw http::ErrAbortHandler();
    }
  }
}
// Waits for a lookup until the client goes away, then fails as a cancelled statement does.
asio::awaitable<Result<void>> waitsForTheDatabase(http::Context& ctx) {
  // Far longer than the five seconds a test waits for records, so when the records do arrive in
  // time, the wait was cancelled and did not run out.
  asio::steady_timer lookup(ctx.Executor(), 30s);
  // Cancellation comes back as an error code instead of an exception, so the handler goes on and
  // returns an error of its own.
  auto [ec] = co_await lookup.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return Fail("statement cancelled");
}
asio::awaitable<Result<void>> session(http::Context& ctx) {
  auto s = std::make_shared<cookie::SessionContext>();
  s->ParseStatus = cookie::ParseStatus::Decoded;
  s->CustomerID = 7;
  s->CartID = 9;
  // Stored in the context, where the access log finds it when it writes its line after the
  // handler.
  middleware::SetSession(ctx, s);
  co_return co_await http::JSON(ctx, 200, boost::json::object{});
}

// One server with all the stages and a log of its own. Members are destroyed in reverse order, so
// the server goes first, while the router and the log it uses still exist.
struct Chain {
  CapturedLog log;
  http::Router router;
  std::unique_ptr<testhttp::TestServer> server;
  Chain() {
    // The error handler works outside the stages, so an error returned by a handler is turned into
    // an answer only after the access log has written its line.
    router.SetErrorHandler(middleware::HTTPErrorHandler(log.Logger()));
    router.Use(middleware::RequestID);
    router.Use(middleware::RealIP);
    // Stages run in the order they are added, the first outermost. The access log is outside
    // Recover, so after a throw it sees the 500 that Recover answered.
    router.Use(middleware::AccessLog(log.Logger()));
    router.Use(middleware::Recover(log.Logger()));
    router.Add("GET", "/ok", ok);
    router.Add("GET", "/http-error", httpError);
    router.Add("GET", "/wrapped", wrappedHTTPError);
    router.Add("GET", "/plain-error", plainError);
    router.Add("GET", "/non-text", nonTextError);
    router.Add("GET", "/throw", throws);
    router.Add("GET", "/throw-after-commit", throwsAfterCommit);
    router.Add("GET", "/error-after-commit", errorAfterCommit);
    router.Add("GET", "/abort", aborts);
    router.Add("GET", "/endless", endless);
    router.Add("GET", "/session", session);
    router.Add("GET", "/slow-lookup", waitsForTheDatabase);
    // The handler is taken only after all stages and routes have been added.
    server = std::make_unique<testhttp::TestServer>(router.Handler());
  }
  // Each header line passed in must end in \r\n, as only the blank line that closes the request is
  // added here.
  e2e::HttpResponse Get(const std::string& target, const std::string& headers = "") {
    return e2e::Fetch(server->Port(),
                      "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
};

// An absent key and a value that is not a string both give "<missing>", so a comparison fails with
// readable text instead of an exception.
std::string str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string())
    return "<missing>";
  return std::string(it->value().get_string());
}

TEST(RequestID, TakenOrMade) {
  Chain c;
  // A given id is taken as it stands, space and comma included, and must reach the response
  // header, the context and the log unchanged.
  auto given = c.Get("/ok", "X-Request-Id: abc 123, x\r\n");
  EXPECT_EQ(given.Header("X-Request-Id"), "abc 123, x");
  EXPECT_EQ(boost::json::parse(given.body).at("ctx_id"), "abc 123, x");
  // An empty header counts as no id, so one is made: 32 lowercase hex digits.
  auto made = c.Get("/ok", "X-Request-Id: \r\n");
  const std::string id = made.Header("X-Request-Id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_NE(c.Get("/ok").Header("X-Request-Id"), id);
  // Each request's line is written after its answer, so lines of successive requests may
  // arrive in either order.
  std::vector<std::string> logged;
  for (const auto& r : c.log.Wait(3))
    logged.push_back(str(r, "request_id"));
  EXPECT_THAT(logged, testing::Contains("abc 123, x"));
  EXPECT_THAT(logged, testing::Contains(id));
}

TEST(RequestID, MadeIdsAreWellFormedAndDistinctAcrossThreads) {
  // Each thread draws from its own generator; many ids per thread cross several refills.
  constexpr int kThreads = 8;
  constexpr int kIds = 5000;
  // Sized before the threads start, and each thread appends only to its own vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kIds; ++i) made[t].push_back(middleware::newRequestID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), 32u) << id;
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      seen.insert(id);
    }
  }
  // The set drops repeats, so a single duplicate anywhere would leave fewer than 8 * 5000 = 40000
  // ids.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kIds));
}

TEST(RealIP, ForwardedForOrPeer) {
  Chain c;
  // The header is used whole, without picking one address from the list. Only a request without it
  // falls back to the address of the peer.
  EXPECT_EQ(
      boost::json::parse(c.Get("/ok", "X-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n").body).at("real_ip"),
      "1.2.3.4, 5.6.7.8");
  EXPECT_EQ(boost::json::parse(c.Get("/ok").body).at("real_ip"), "127.0.0.1");
}

TEST(ErrorHandling, AnswersAndLogLines) {
  struct Case {
    std::string target;
    int status;
    std::string body;                // "" when the body is a cut-off page
    std::vector<std::string> lines;  // msg of each record, in order
    // For a returned error this is 200, because the access line is written before the error
    // handler sets the real status. For /throw it is 500, as Recover answers inside the access
    // log.
    int logged_status;               // "status" of "request complete"
    std::string failed_error;        // "error" of "request failed", when there is one
  };
  const Case cases[] = {
      {"/http-error",
       503,
       R"({"error":"app db unavailable"})"
       "\n",
       {"request complete", "request failed"},
       200,
       "code=503, message=app db unavailable"},
      {"/wrapped",
       404,
       R"({"error":"product not found"})"
       "\n",
       {"request complete", "request failed"},
       200,
       "load page: code=404, message=product not found"},
      {"/plain-error",
       500,
       R"({"error":"internal server error"})"
       "\n",
       {"request complete", "request failed"},
       200,
       "boom"},
      {"/non-text",
       418,
       R"({"error":"internal server error"})"
       "\n",
       {"request complete", "request failed"},
       200,
       "code=418, message=<nil>"},
      {"/missing",
       404,
       R"({"error":"Not Found"})"
       "\n",
       {"request complete", "request failed"},
       200,
       "code=404, message=Not Found"},
      {"/throw",
       500,
       R"({"error":"internal server error"})"
       "\n",
       {"panic recovered", "request complete"},
       500,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // A new server and log for each case, so the records can only come from this one request.
    Chain c;
    auto r = c.Get(tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    auto records = c.log.Wait(tc.lines.size());
    std::this_thread::sleep_for(50ms);  // no further line may follow
    records = c.log.Wait(tc.lines.size());
    // Stops here when the number differs, as the loop below uses the same index for both lists.
    ASSERT_EQ(records.size(), tc.lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(str(records[i], "msg"), tc.lines[i]);
      if (str(records[i], "msg") == "request complete") {
        EXPECT_EQ(records[i].at("status").as_int64(), tc.logged_status);
      }
      if (str(records[i], "msg") == "request failed") {
        // Unlike the access line, this record carries the status the client got.
        EXPECT_EQ(records[i].at("status").as_int64(), tc.status);
        EXPECT_EQ(str(records[i], "error"), tc.failed_error);
      }
      if (str(records[i], "msg") == "panic recovered") {
        EXPECT_EQ(str(records[i], "error"), "kaboom");
        EXPECT_NE(str(records[i], "stack"), "");
      }
    }
  }
}

TEST(Recover, CommittedOrAbortedClosesWithoutCompleting) {
  struct Case {
    std::string target;
    std::vector<std::string> lines;  // msg of each record, in order
  };
  const Case cases[] = {
      {"/throw-after-commit", {"panic recovered", "request complete"}},
      {"/abort", {"response aborted", "request complete"}},
      // An error returned (not thrown) once the page is under way cuts the page too.
      {"/error-after-commit", {"request complete"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Chain c;
    // Reads the raw bytes, with a limit of two seconds, because the test is about how the
    // connection ends and not about a complete response.
    auto r =
        e2e::Exchange(c.server->Port(), "GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
    EXPECT_TRUE(r.closed);
    EXPECT_NE(r.data.find("<html>"), std::string::npos) << r.data;
    // A chunked body ends with a zero-length chunk. Leaving it out and closing the connection is
    // how the client can tell that the page is incomplete.
    EXPECT_EQ(r.data.find("0\r\n\r\n"), std::string::npos) << r.data;
    // No error body may be added to a page that is already half sent.
    EXPECT_EQ(r.data.find("internal server error"), std::string::npos);
    auto records = c.log.Wait(tc.lines.size());
    std::this_thread::sleep_for(50ms);  // no further line may follow
    records = c.log.Wait(tc.lines.size());
    ASSERT_EQ(records.size(), tc.lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(str(records[i], "msg"), tc.lines[i]);
      // The access line keeps the status sent, and says the answer was cut.
      if (tc.lines[i] == "request complete") {
        // 200 had gone out before the handler failed, so only the "cut" flag sets this line apart
        // from that of a complete page.
        EXPECT_EQ(records[i].at("status").as_int64(), 200);
        EXPECT_TRUE(records[i].contains("cut") && records[i].at("cut").as_bool());
      }
    }
  }
}

TEST(Recover, ClientLeavingMidResponseIsOneInfoLineWithoutStack) {
  Chain c;
  {
    // Reads the start of the endless answer, then goes away.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(c.server->Port())});
    asio::write(sock, asio::buffer(std::string_view("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Just enough for "HTTP/1.1 200 OK" and the \r after it, 15 + 1 bytes, which proves that the
    // answer had begun. The socket then closes at the end of the block.
    std::string got(16, '\0');
    asio::read(sock, asio::buffer(got));
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r");
  }
  auto records = c.log.Wait(2);
  ASSERT_EQ(records.size(), 2u);
  // Recover runs inside the access log, so its record always comes first.
  EXPECT_EQ(str(records[0], "msg"), "response aborted");
  EXPECT_EQ(str(records[0], "level"), "INFO");
  EXPECT_EQ(str(records[0], "path"), "/endless");
  EXPECT_FALSE(records[0].contains("stack"));
  EXPECT_EQ(str(records[1], "msg"), "request complete");
}

TEST(ErrorHandling, ARequestWhoseClientLeftIsAnInfoLineNotAFailure) {
  Chain c;
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(c.server->Port())});
    asio::write(sock, asio::buffer(std::string_view("GET /slow-lookup HTTP/1.1\r\nHost: x\r\n\r\n")));
  }  // gone before the answer
  auto records = c.log.Wait(2);
  ASSERT_EQ(records.size(), 2u);
  // The other way round from an aborted response: the error handler acts after the access log, so
  // its record comes second.
  EXPECT_EQ(str(records[0], "msg"), "request complete");
  EXPECT_EQ(str(records[1], "msg"), "request cancelled");
  // The handler returned an ordinary error. It is the client's absence that makes this a cancelled
  // request at INFO level, with the error text kept.
  EXPECT_EQ(str(records[1], "level"), "INFO");
  EXPECT_EQ(str(records[1], "error"), "statement cancelled");
  for (const auto& r : records)
    EXPECT_NE(str(r, "msg"), "request failed");
}

TEST(AccessLog, FieldsInOrderWithSession) {
  Chain c;
  (void)c.Get("/session?x=1", "X-Request-Id: r1\r\n");
  (void)c.Get("/ok");
  auto records = c.log.Wait(2);
  ASSERT_EQ(records.size(), 2u);
  if (str(records[0], "path") != "/session")
    std::swap(records[0], records[1]);  // lines follow their answers, in either order
  std::vector<std::string> keys;
  for (const auto& kv : records[0])
    keys.emplace_back(kv.key());
  // The parsed object keeps its keys in the order they were read, so this checks the order of the
  // fields in the line as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time",
                                      "level",
                                      "msg",
                                      "method",
                                      "path",
                                      "status",
                                      "latency_ms",
                                      "request_id",
                                      "parse_status",
                                      "customer_id",
                                      "cart_id"}));
  EXPECT_EQ(str(records[0], "path"), "/session");
  EXPECT_EQ(str(records[0], "parse_status"), "decoded");
  EXPECT_EQ(records[0].at("customer_id").as_int64(), 7);
  EXPECT_EQ(records[0].at("cart_id").as_int64(), 9);
  // /ok sets no session. The session fields are still written, with null ids, so the line has the
  // same shape with or without a session.
  EXPECT_EQ(str(records[1], "parse_status"), "anonymous");
  EXPECT_TRUE(records[1].at("customer_id").is_null());
  EXPECT_TRUE(records[1].at("cart_id").is_null());
}

}  // namespace
}  // namespace tessary

/*
 * Checks the liveness and readiness endpoints over real HTTP, with MariaDB databases behind them.
 * Each server starts with a /readyz route that forwards to a handler filled in later, because the
 * databases are opened on that server's own io_context. A case then breaks one or both databases,
 * or leaves the proxy target empty, fetches /readyz and compares status and body. The first test
 * also reads the log lines, which the logger's callback stores under a mutex shared with the test
 * body.
 */
#include "handlers/health.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "middleware/http.hpp"
#include "support/relay.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::TestDatabase;

// A database reached through a user of its own, so the test can take it away: its connections
// are killed and the user dropped, and every later connection attempt is refused.
struct Dropable {
  TestDatabase db;
  std::string user;
  std::string dsn;
  explicit Dropable(std::string_view hint) : db(CreateDatabase(hint)) {
    user = "u_" + db.name;
    // The account exists for 'localhost' only, which matches the unix socket the DSN uses, and it
    // has no password.
    ExecSQL(db,
            "CREATE USER '" + user + "'@'localhost'; GRANT ALL ON `" + db.name + "`.* TO '" + user +
                "'@'localhost'");
    dsn = user + "@unix(" + db.socket + ")/" + db.name;
  }
  // The user goes first and the connections second. Dropping a MariaDB user leaves its open
  // sessions running, and killing them first would let a pool log in again before the drop.
  void TakeDown() {
    ExecSQL(db, "DROP USER '" + user + "'@'localhost'");
    for (const auto& row : testsupport::QuerySQL(
             db, "SELECT id FROM information_schema.processlist WHERE user = '" + user + "'")) {
      ExecSQL(db, "KILL CONNECTION " + *row[0]);
    }
  }
};

struct Health {
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared after mu and lines, so the logger is destroyed before the two members its callback
  // uses.
  log::Logger quiet{[this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }};
  http::Router router;
  std::unique_ptr<testhttp::TestServer> server;
  std::shared_ptr<store::DB> app, presta;
  Dropable app_db{"health_app"}, presta_db{"health_presta"};

  explicit Health(std::string proxy_target = "http://127.0.0.1:1") {
    router.SetErrorHandler(middleware::HTTPErrorHandler(quiet));
    // The handler is bound once the databases are open; the router holds a forwarding stage.
    router.Add("GET", "/healthz", handlers::Healthz);
    router.Add("GET", "/readyz", [this](http::Context& ctx) { return readyz(ctx); });
    server = std::make_unique<testhttp::TestServer>(router.Handler());
    // The databases need this executor and the server needs the finished router, which is why
    // readyz can only be assigned at the end.
    auto ex = server->IO().get_executor();
    // get() blocks this thread until the open finishes, so the server's io_context has to be
    // running on another one.
    auto a =
        boost::asio::co_spawn(ex, store::Open(ex, "mariadb", app_db.dsn), boost::asio::use_future)
            .get();
    auto p = boost::asio::co_spawn(
                 ex, store::OpenPresta(ex, "mariadb", presta_db.dsn), boost::asio::use_future)
                 .get();
    if (!a || !p)
      throw std::runtime_error("open test databases failed");
    app = *a;
    presta = *p;
    readyz = handlers::Readyz(app, presta, std::move(proxy_target));
  }
  ~Health() {
    // The server goes before the databases close and before readyz is destroyed, since its route
    // calls readyz through this.
    server.reset();
    (void)app->Close();
    (void)presta->Close();
  }
  e2e::HttpResponse Get(std::string_view path) {
    return e2e::Fetch(server->Port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  http::Handler readyz;
};

TEST(Health, ReadinessFollowsTheDatabases) {
  struct Case {
    const char* name;
    bool app_down, presta_down;
    std::string proxy_target;
    int status;
    std::string body;
  };
  // "both down" expects the app database's message, so a failure there takes precedence over
  // PrestaShop's. The target on port 1 still counts as ready in "both up"; only the empty target
  // gives 503.
  const Case cases[] = {
      {"both up", false, false, "http://127.0.0.1:1", 200, "{\"status\":\"ready\"}\n"},
      {"app down", true, false, "http://127.0.0.1:1", 503, "{\"error\":\"app db unavailable\"}\n"},
      {"prestashop down",
       false,
       true,
       "http://127.0.0.1:1",
       503,
       "{\"error\":\"prestashop db unavailable\"}\n"},
      {"both down", true, true, "http://127.0.0.1:1", 503, "{\"error\":\"app db unavailable\"}\n"},
      {"no proxy target",
       false,
       false,
       "",
       503,
       "{\"error\":\"prestashop proxy target unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, because a dropped user is not restored.
    Health h(c.proxy_target);
    if (c.app_down)
      h.app_db.TakeDown();
    if (c.presta_down)
      h.presta_db.TakeDown();
    auto ready = h.Get("/readyz");
    EXPECT_EQ(ready.status, c.status);
    EXPECT_EQ(ready.body, c.body);
    // For "app down" the body {"error":"app db unavailable"} must pair with the logged error
    // "code=503, message=app db unavailable".
    if (c.status == 503) {
      // The error handler logs the HTTP error's own text, without the ping's error.
      const std::string message(boost::json::parse(ready.body).at("error").as_string());
      // Flush before locking: the logger's callback takes mu too, so flushing with it held could
      // deadlock.
      h.quiet.Flush();
      std::lock_guard lock(h.mu);
      ASSERT_EQ(h.lines.size(), 1u);
      const auto failed = boost::json::parse(h.lines[0]).as_object();
      EXPECT_EQ(failed.at("msg").as_string(), "request failed");
      EXPECT_EQ(failed.at("error").as_string(), "code=503, message=" + message);
    }
    // Liveness checks nothing.
    auto live = h.Get("/healthz");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  }
}

namespace asio = boost::asio;
using testsupport::Relay;

// Readiness with one database behind the relay, which stops answering (the ping is abandoned at
// the 2 s deadline) or closes its port (the ping fails at once).
TEST(Health, DatabaseThatStopsAnsweringOrClosesItsPort) {
  struct Case {
    const char* name;
    bool app_fails;
    bool freeze;
  };
  const Case cases[] = {
      {"app db hangs", true, true},
      {"prestashop db hangs", false, true},
      {"app db port closed", true, false},
      {"prestashop db port closed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True whenever the app database is the one behind the relay, so also for "app db port
    // closed", where nothing hangs.
    const bool app_hangs = c.app_fails;
    auto app_db = CreateDatabase("hang_app");
    auto presta_db = CreateDatabase("hang_presta");
    // The relay leads to app_db.port even when the PrestaShop database is the failing one, so
    // through(presta_db) depends on both databases living on one server.
    Relay relay(app_db.port);
    auto through = [&](const TestDatabase& db) {
      return "root@tcp(127.0.0.1:" + std::to_string(relay.Port()) + ")/" + db.name;
    };
    log::Logger quiet([](std::string_view) {});
    http::Router router;
    router.SetErrorHandler(middleware::HTTPErrorHandler(quiet));
    // Declared before the server, so it outlives it; the route holds a reference to this variable.
    http::Handler readyz;
    router.Add("GET", "/readyz", [&readyz](http::Context& ctx) { return readyz(ctx); });
    testhttp::TestServer server(router.Handler());
    auto ex = server.IO().get_executor();
    // Just the database under test goes through the relay. The other keeps its unix socket and
    // stays healthy, so the message shows which check failed.
    const std::string app_dsn = app_hangs ? through(app_db) : app_db.unix_dsn;
    const std::string presta_dsn = app_hangs ? presta_db.unix_dsn : through(presta_db);
    auto app = asio::co_spawn(ex, store::Open(ex, "mariadb", app_dsn), asio::use_future).get();
    auto presta =
        asio::co_spawn(ex, store::OpenPresta(ex, "mariadb", presta_dsn), asio::use_future).get();
    ASSERT_TRUE(app && presta);
    readyz = handlers::Readyz(*app, *presta, "http://127.0.0.1:1");
    // The relay fails only now, since both opens above have to succeed through it first.
    if (c.freeze) {
      relay.Freeze();
    } else {
      relay.Shut();
    }
    auto r = e2e::Fetch(server.Port(), "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 503);
    // A hang and a closed port give the same answer; only the database named in it differs.
    EXPECT_EQ(r.body,
              app_hangs ? "{\"error\":\"app db unavailable\"}\n"
                        : "{\"error\":\"prestashop db unavailable\"}\n");
    (void)server.Shutdown(std::chrono::seconds(5));
    (void)(*app)->Close();
    (void)(*presta)->Close();
  }
}

}  // namespace
}  // namespace tessary

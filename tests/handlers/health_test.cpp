#include "handlers/health.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "middleware/http.hpp"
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
    ExecSQL(db,
            "CREATE USER '" + user + "'@'localhost'; GRANT ALL ON `" + db.name + "`.* TO '" + user +
                "'@'localhost'");
    dsn = user + "@unix(" + db.socket + ")/" + db.name;
  }
  void TakeDown() {
    ExecSQL(db, "DROP USER '" + user + "'@'localhost'");
    for (const auto& row : testsupport::QuerySQL(
             db, "SELECT id FROM information_schema.processlist WHERE user = '" + user + "'")) {
      ExecSQL(db, "KILL CONNECTION " + *row[0]);
    }
  }
};

struct Health {
  log::Logger quiet{[](std::string_view) {}};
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
    auto ex = server->IO().get_executor();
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
    Health h(c.proxy_target);
    if (c.app_down)
      h.app_db.TakeDown();
    if (c.presta_down)
      h.presta_db.TakeDown();
    auto ready = h.Get("/readyz");
    EXPECT_EQ(ready.status, c.status);
    EXPECT_EQ(ready.body, c.body);
    // Liveness checks nothing.
    auto live = h.Get("/healthz");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  }
}

}  // namespace
}  // namespace tessary

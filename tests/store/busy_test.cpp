// The pool against a server whose connections run out: a private MariaDB of its own with
// max_connections 10 (the CTest fixture "mariadb_small"), so that a burst meets its "Too many
// connections" (error 1040) as a busy production server gives it.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "store/db.hpp"

namespace tessary::store {
namespace {

using namespace std::chrono_literals;
using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::QuerySQL;

void Rethrow(std::exception_ptr e) {
  if (e) {
    std::rethrow_exception(e);
  }
}

asio::awaitable<void> Collect(std::shared_ptr<DB> db,
                              std::string sql,
                              std::chrono::milliseconds after,
                              std::vector<Result<Rows>>* out) {
  asio::steady_timer pause(co_await asio::this_coro::executor, after);
  co_await pause.async_wait(asio::use_awaitable);
  out->push_back(co_await db->Query(sql));
}

// The connections the server takes (its max_connections).
constexpr int kServerConnections = 10;

std::int64_t RefusedAsFull(const testsupport::TestDatabase& tdb) {
  auto rows = QuerySQL(tdb, "SHOW GLOBAL STATUS LIKE 'Connection_errors_max_connections'");
  return std::stoll(rows.at(0).at(1).value());
}

// More statements at once than the server takes connections, from a pool with no limit of its
// own: the connections refused with 1040 are tried again after a pause, so every statement is
// served while the burst fits in the wait timeout; a statement that finds the server full for
// longer fails with the server's refusal, as an unavailable database.
TEST(BusyServer, TooManyConnectionsIsTriedAgainWithinTheWaitTimeout) {
  auto tdb = CreateDatabase("busy");
  // Not root: the server keeps one connection beyond the limit for an administrator.
  const std::string user = "busy_" + tdb.name.substr(0, 40);
  ExecSQL(tdb, "CREATE USER '" + user + "'@'localhost'; GRANT ALL ON `" + tdb.name + "`.* TO '" +
                   user + "'@'localhost'");
  const std::string dsn = user + "@unix(" + tdb.socket + ")/" + tdb.name;
  struct Case {
    const char* name;
    int statements;  // at once, each holding its connection while it runs
    std::string sql;
    std::chrono::milliseconds timeout;
    bool all_served;
  };
  const Case cases[] = {
      {"a burst the wait timeout covers", 3 * kServerConnections, "SELECT SLEEP(0.2)", 10s, true},
      {"a server full for longer", kServerConnections + 3, "SELECT SLEEP(1.5)", 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db =
        testing::MustOpen(dsn, true, PoolOptions{.max_open = 0, .max_idle = 0, .wait_timeout = c.timeout});
    const std::int64_t refused_before = RefusedAsFull(tdb);
    std::vector<Result<Rows>> results;
    asio::io_context ctx;
    for (int i = 0; i < c.statements; ++i) {
      // The first ones take all the server's connections before the rest come.
      asio::co_spawn(
          ctx, Collect(db, c.sql, i < kServerConnections ? 0ms : 100ms, &results), Rethrow);
    }
    ctx.run();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(c.statements));
    EXPECT_GT(RefusedAsFull(tdb), refused_before) << "the server never refused a connection";
    int served = 0;
    for (const auto& r : results) {
      if (r) {
        ++served;
        continue;
      }
      EXPECT_FALSE(c.all_served) << r.error().Message();
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("Error 1040"));
      EXPECT_TRUE(r.error().IsUnavailable());
    }
    EXPECT_EQ(served, c.all_served ? c.statements : kServerConnections);
    EXPECT_EQ(db->Stats().open, 0u);
  }
  ExecSQL(tdb, "DROP USER '" + user + "'@'localhost'");
}

}  // namespace
}  // namespace tessary::store

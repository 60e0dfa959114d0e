// A pool's counts, on the test MariaDB: waits at the open limit, failed statements, and a
// statement cancelled mid-run and killed on the server.

#include <chrono>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "metrics/registry.hpp"
#include "metrics/samples.hpp"
#include "metrics/server_metrics.hpp"
#include "store/db.hpp"
#include "store/helpers.hpp"

namespace tessary::metrics {
namespace {

using namespace std::chrono_literals;
using metricstest::Sample;
namespace asio = boost::asio;

double value(const Registry& r, const std::string& series) {
  const auto v = Sample(r.Expose(), series);
  EXPECT_TRUE(v) << series;
  return v.value_or(-1);
}

TEST(PoolMetrics, WaitsFailuresCancellationsAndKills) {
  auto tdb = testsupport::CreateDatabase("pool_metrics");
  Registry r;
  auto db = store::testing::MustOpen(
      tdb.unix_dsn,
      true,
      store::PoolOptions{.max_open = 1, .max_idle = 1, .metrics = PoolMetrics::Register(r, "app")});
  const std::string waits = R"(tessary_db_pool_wait_seconds_count{pool="app"})";
  EXPECT_EQ(value(r, waits), 0);

  // Three statements queue behind one holding the only connection for 0.3 s of the server's.
  {
    asio::io_context ctx;
    for (const char* sql : {"SELECT SLEEP(0.3)", "SELECT 1", "SELECT 2", "SELECT 3"}) {
      asio::co_spawn(ctx, store::testing::QueryAsync(db, sql, {}), [](std::exception_ptr e, auto r) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(r.has_value());
      });
    }
    ctx.run();
  }
  EXPECT_EQ(value(r, waits), 3);
  // None got its connection before the holder's sleep was over.
  EXPECT_EQ(value(r, R"(tessary_db_pool_wait_seconds_bucket{pool="app",le="0.25"})"), 0);
  EXPECT_GE(value(r, R"(tessary_db_pool_wait_seconds_sum{pool="app"})"), 3 * 0.3);

  // A statement the server refuses is an error, not a cancellation.
  EXPECT_FALSE(store::testing::Query(db, "SELECT * FROM no_such_table").has_value());
  EXPECT_EQ(value(r, R"(tessary_db_errors_total{pool="app"})"), 1);
  EXPECT_EQ(value(r, R"(tessary_db_statements_cancelled_total{pool="app"})"), 0);

  // One cancelled while it runs: counted as cancelled, and killed once the server stopped it
  // (the io_context runs until the kill is done).
  {
    asio::io_context ctx;
    asio::cancellation_signal signal;
    asio::co_spawn(ctx,
                   store::testing::QueryAsync(db, "SELECT SLEEP(60)", {}),
                   asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e, auto r) {
                     EXPECT_FALSE(e);
                     EXPECT_FALSE(r.has_value());
                   }));
    asio::steady_timer timer(ctx, 200ms);
    timer.async_wait(
        [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    ctx.run();
  }
  EXPECT_EQ(value(r, R"(tessary_db_statements_cancelled_total{pool="app"})"), 1);
  EXPECT_EQ(value(r, R"(tessary_db_statements_killed_total{pool="app"})"), 1);
  EXPECT_EQ(value(r, R"(tessary_db_errors_total{pool="app"})"), 1);
}

}  // namespace
}  // namespace tessary::metrics

// The pool: reuse, limits, broken and cancelled connections, timeouts.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "store/db.hpp"
#include "support/relay.hpp"

namespace tessary::store {
namespace {

using namespace std::chrono_literals;
using testing::Exec;
using testing::MustOpen;
using testing::Query;
using testing::Scalar;
using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::QuerySQL;

// Completion for spawned test coroutines: an exception escapes from ctx.run().
void Rethrow(std::exception_ptr e) {
  // A null pointer means the coroutine ended normally.
  if (e) {
    std::rethrow_exception(e);
  }
}

// An idle connection is recognised by its CONNECTION_ID(): the same id twice means the pool reused
// it, a different id means a new connection was made.
TEST(Pool, ReusesUpToMaxIdle) {
  auto tdb = CreateDatabase("reuse");
  auto db = MustOpen(tdb.unix_dsn);
  std::string id = Scalar(db, "SELECT CONNECTION_ID()");
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID()"), id);
  // The parameter takes this through a prepared statement. Adding 0 leaves the id unchanged, so it
  // can be compared with the one from the text query.
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID() + ?", {std::int64_t{0}}), id);
  EXPECT_EQ(db->Stats().open, 1u);
  EXPECT_EQ(db->Stats().idle, 1u);

  // With max_idle 0 a connection is closed as soon as its statement is done, so two statements in
  // a row see different ids and nothing stays open. A max_open of 0 sets no limit.
  auto no_idle = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 0, .max_idle = 0});
  std::string a = Scalar(no_idle, "SELECT CONNECTION_ID()");
  std::string b = Scalar(no_idle, "SELECT CONNECTION_ID()");
  EXPECT_NE(a, b);
  EXPECT_EQ(no_idle->Stats().open, 0u);
}

// Also serves to occupy a connection for a known time. The error text is streamed only when the
// expectation fails, so error() is not touched on success.
asio::awaitable<void> Sleep(std::shared_ptr<DB> db, std::string sql) {
  auto r = co_await db->Query(sql);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}

asio::awaitable<void> Insert(std::shared_ptr<DB> db, std::int64_t n) {
  std::vector<Param> params{n};
  auto r = co_await db->Exec("INSERT INTO seq (n, conn) VALUES (?, CONNECTION_ID())", params);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}

// The table itself records the order of service: the auto-increment id gives the order in which
// the inserts ran, n the order in which they were spawned, and conn the connection used.
TEST(Pool, AtTheOpenLimitStatementsWaitInOrder) {
  auto tdb = CreateDatabase("fifo");
  ExecSQL(tdb,
          "CREATE TABLE seq (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL, "
          "conn BIGINT NOT NULL)");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  asio::io_context ctx;
  // The first statement holds the only connection while the others queue behind it.
  asio::co_spawn(ctx, Sleep(db, "SELECT SLEEP(0.5)"), Rethrow);
  for (std::int64_t n = 1; n <= 6; ++n) {
    asio::co_spawn(ctx, Insert(db, n), Rethrow);
  }
  // After 50 ms the 0.5 s sleep still holds the one connection, so all six inserts must be queued.
  // The time limit leaves work pending and does not stop the context, so run() below can continue
  // without a restart.
  ctx.run_for(50ms);
  EXPECT_EQ(db->Stats().waiting, 6u);
  EXPECT_EQ(db->Stats().open, 1u);
  ctx.run();
  auto rows = QuerySQL(tdb, "SELECT n, conn FROM seq ORDER BY id");
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are sorted by insertion, so row 0 must hold n = 1 and row 5 must hold n = 6; a waiter
    // that overtook another would break the sequence.
    EXPECT_EQ(rows[i][0].value(), std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], rows[0][1]);  // one connection served them all
  }
  EXPECT_EQ(db->Stats().waiting, 0u);
}

asio::awaitable<void> Worker(std::shared_ptr<DB> db,
                             int worker,
                             std::atomic<int>* ok,
                             std::set<std::string>* ids,
                             std::mutex* mu) {
  for (int i = 0; i < 20; ++i) {
    // Gives every statement a value of its own: worker 3 in round 5 asks for 3005, and with 20
    // rounds the ranges of two workers cannot meet. A reply delivered to the wrong coroutine
    // therefore fails the comparison below.
    std::int64_t want = worker * 1000 + i;
    std::vector<Param> params{want};
    auto r = co_await db->Query("SELECT ? AS v, CONNECTION_ID() AS c", params);
    // A failed or mismatched statement is not reported here; it shows as a total below the
    // expected one in the test.
    if (r && r->Int64(0, "v") == want) {
      ++*ok;
      // The workers run on several threads and std::set has no locking of its own. The lock is
      // released before the next co_await, so it is not held across a suspension.
      std::lock_guard lock(*mu);
      ids->insert(r->String(0, "c"));
    }
  }
}

// Runs 48 coroutines on one event loop driven by four threads, so that taking and returning
// connections overlaps. The 960 statements must each get their own answer through at most four
// connections.
TEST(Pool, SharedAcrossThreads) {
  auto tdb = CreateDatabase("threads");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 4, .max_idle = 2});
  asio::io_context ctx;
  std::atomic<int> ok{0};
  std::set<std::string> ids;
  std::mutex mu;
  constexpr int kWorkers = 48;
  for (int w = 0; w < kWorkers; ++w) {
    asio::co_spawn(ctx, Worker(db, w, &ok, &ids, &mu), Rethrow);
  }
  // The workers are spawned before the threads start, since run() returns at once on a context
  // without work.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ctx] { ctx.run(); });
  }
  // ok, ids and the pool's counters are read only after the joins, when no worker is left to
  // change them.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kWorkers * 20);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_LE(db->Stats().open, 2u);  // the rest closed beyond max_idle
  EXPECT_EQ(db->Stats().idle, db->Stats().open);
  EXPECT_EQ(db->Stats().waiting, 0u);
}

// Kills a connection from outside and waits until the server has let go of it.
void Kill(const testsupport::TestDatabase& tdb, const std::string& id) {
  ExecSQL(tdb, "KILL " + id);
  // KILL can return before the killed connection has disappeared, so the process list is polled.
  // 500 rounds with a 10 ms pause allow at least five seconds.
  for (int i = 0; i < 500; ++i) {
    if (QuerySQL(tdb, "SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id).empty()) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "connection " << id << " still listed after KILL";
}

asio::awaitable<Result<void>> PingAsync(std::shared_ptr<DB> db) {
  co_return co_await db->Ping();
}

// A connection that died while idle must not cost the caller an error: the next statement or ping
// has to succeed on a new one. Each case opens its own handle, so its pool starts without
// connections from the case before.
TEST(Pool, KilledIdleConnectionIsReplacedOnTheNextStatement) {
  auto tdb = CreateDatabase("killed");
  struct Case {
    const char* name;
    std::string warm;  // run first, so a prepared statement may be cached on the connection
    std::vector<Param> params;
  };
  const Case cases[] = {
      {"text", "SELECT CONNECTION_ID()", {}},
      {"prepared and cached", "SELECT CONNECTION_ID() + ?", {std::int64_t{0}}},
      {"ping", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = MustOpen(tdb.unix_dsn);
    std::string id = Scalar(db, "SELECT CONNECTION_ID()");
    // An empty warm marks the ping case, which has no statement to run beforehand.
    if (!c.warm.empty()) {
      // Getting the same id back proves that this statement ran on the connection about to be
      // killed, so whatever is cached for it belongs to that connection.
      EXPECT_EQ(Scalar(db, c.warm, c.params), id);
    }
    Kill(tdb, id);
    if (c.warm.empty()) {
      auto ping = testsupport::RunAsync(PingAsync(db));
      EXPECT_TRUE(ping.has_value()) << ping.error().Message();
    } else {
      auto again = Query(db, c.warm, c.params);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      // A different id shows that the statement ran on a replacement and did not merely survive
      // the kill.
      EXPECT_NE(again->String(0, again->Columns()[0]), id);
    }
    // The dead connection must have left the count: one open means the replacement alone.
    EXPECT_EQ(db->Stats().open, 1u);
  }
}

// Waits until the server lists the statement, then kills its connection. INFO is compared with the
// whole text, so the polling query, whose own text is longer, cannot match itself.
asio::awaitable<void> KillWhenRunning(std::shared_ptr<DB> admin, std::string sql) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    std::vector<Param> params{sql};
    auto rows = co_await admin->Query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = ?", params);
    if (rows && !rows->Empty()) {
      auto killed = co_await admin->Exec("KILL " + rows->String(0, "ID"));
      EXPECT_TRUE(killed.has_value()) << killed.error().Message();
      co_return;
    }
    // An asynchronous wait, because the victim runs on the same single-threaded loop; a blocking
    // sleep would hold that up too.
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ADD_FAILURE() << "statement never showed up";
}

// want need only occur somewhere in the message, so the text around it may vary.
asio::awaitable<void> ExpectFailure(std::shared_ptr<DB> db, std::string sql, std::string want) {
  auto r = co_await db->Query(sql);
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
}

// Unlike a connection killed while idle, one lost in the middle of a statement is reported to the
// caller. The pool must then forget it, and the next statement must get a new one.
TEST(Pool, ConnectionKilledMidStatementIsDropped) {
  auto tdb = CreateDatabase("midkill");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  // The killer needs a handle of its own: db allows one connection, and the sleeping statement
  // occupies it.
  auto admin = MustOpen(tdb.unix_dsn);
  std::string before = Scalar(db, "SELECT CONNECTION_ID()");
  asio::io_context ctx;
  const std::string sql = "SELECT SLEEP(20)";
  asio::co_spawn(ctx, ExpectFailure(db, sql, "Error 2013"), Rethrow);
  asio::co_spawn(ctx, KillWhenRunning(admin, sql), Rethrow);
  ctx.run();
  EXPECT_EQ(db->Stats().open, 0u);
  EXPECT_NE(Scalar(db, "SELECT CONNECTION_ID()"), before);
}

// result stays empty until the completion handler has run, so a test checks two layers: the
// optional for "it finished" and the Result inside for "it failed". took runs from just before the
// spawn to completion.
struct Cancelled {
  std::optional<Result<Rows>> result;
  std::chrono::steady_clock::duration took{};
};

// Runs `sql` on `db` and cancels it the way the server cancels a request's coroutine.
Cancelled CancelAfter(std::shared_ptr<DB> db,
                      std::string sql,
                      std::chrono::milliseconds after,
                      std::shared_ptr<DB> hold = nullptr) {
  asio::io_context ctx;
  // The holder is spawned first so that it gets its connection first. If hold is the same handle
  // as db and max_open is 1, the statement under test has to wait in the queue.
  if (hold) {
    asio::co_spawn(ctx, Sleep(hold, "SELECT SLEEP(0.5)"), Rethrow);
  }
  Cancelled out;
  // Declared outside the handlers because the timer refers to it and the spawned coroutine listens
  // on its slot; like out, it must live until run() returns.
  asio::cancellation_signal signal;
  auto start = std::chrono::steady_clock::now();
  // Binding the slot to the completion handler is what links the signal to the coroutine: co_spawn
  // passes a cancellation on from there to whatever the coroutine is awaiting.
  asio::co_spawn(ctx,
                 testing::QueryAsync(db, sql, {}),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&out, start](std::exception_ptr e, Result<Rows> r) {
                                                // A cancelled statement must come back as an error
                                                // in the Result, not as an exception.
                                                EXPECT_FALSE(e);
                                                out.result = std::move(r);
                                                out.took = std::chrono::steady_clock::now() - start;
                                              }));
  asio::steady_timer timer(ctx, after);
  // Terminal is the cancellation type that a spawned coroutine accepts by default; the weaker
  // types would be filtered out.
  timer.async_wait(
      [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // Returns once the statement, the timer and any holder are all done, so the pool's counters can
  // be checked directly afterwards.
  ctx.run();
  return out;
}

// A statement cancelled while running leaves its connection in the middle of an exchange, so the
// pool has to drop it and not put it back among the idle ones.
TEST(Pool, CancelledStatementDropsItsConnection) {
  auto tdb = CreateDatabase("cancel");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string before = Scalar(db, "SELECT CONNECTION_ID()");
  Cancelled c = CancelAfter(db, "SELECT SLEEP(5)", 100ms);
  ASSERT_TRUE(c.result.has_value());
  ASSERT_FALSE(c.result->has_value());
  EXPECT_EQ(c.result->error().Message(), "statement cancelled");
  // SLEEP(5) running to its end would take 5 s: the wait was cut short instead.
  EXPECT_LT(c.took, 4s);
  // With max_open 1 the count must be back at zero, or the next statement would find no room for a
  // new connection.
  EXPECT_EQ(db->Stats().open, 0u);
  EXPECT_NE(Scalar(db, "SELECT CONNECTION_ID()"), before);
}

// A coroutine that goes on after its cancellation (not throwing on it) gets an error at once,
// and the idle connection is not spent on it.
asio::awaitable<Result<Rows>> QueryAfterCancel(std::shared_ptr<DB> db) {
  // By default the next co_await after a cancellation throws. Switching that off lets the
  // coroutine go on to Query with its cancelled state still set, which is the case under test.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  // as_tuple delivers the error code as a value instead of throwing it. The 30 s are never waited
  // out: the cancellation ends the wait with operation_aborted.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  co_return co_await db->Query("SELECT CONNECTION_ID()");
}

// The signal arrives after 50 ms, while the coroutine waits on its timer, so Query is called only
// after the cancellation.
TEST(Pool, StatementAfterCancellationTouchesNoConnection) {
  auto tdb = CreateDatabase("precancel");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string id = Scalar(db, "SELECT CONNECTION_ID()");
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<Result<Rows>> result;
  asio::co_spawn(
      ctx,
      QueryAfterCancel(db),
      asio::bind_cancellation_slot(signal.slot(), [&result](std::exception_ptr e, Result<Rows> r) {
        EXPECT_FALSE(e);
        result = std::move(r);
      }));
  asio::steady_timer timer(ctx, 50ms);
  timer.async_wait(
      [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  ctx.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "statement cancelled");
  // Still idle, and the same id below: the refused statement neither dropped the connection nor
  // replaced it.
  EXPECT_EQ(db->Stats().idle, 1u);
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID()"), id);
}

// Cancels a statement that has no connection yet. The holder keeps the only one for 0.5 s and the
// signal comes after 0.1 s, so the statement is still queued then.
TEST(Pool, CancelledWhileWaitingForAConnection) {
  auto tdb = CreateDatabase("cancelwait");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string held = Scalar(db, "SELECT CONNECTION_ID()");
  Cancelled c = CancelAfter(db, "SELECT CONNECTION_ID()", 100ms, db);
  ASSERT_TRUE(c.result.has_value());
  ASSERT_FALSE(c.result->has_value());
  EXPECT_EQ(c.result->error().Message(), "statement cancelled");
  // The holder's connection went back to the pool untouched.
  EXPECT_EQ(db->Stats().waiting, 0u);
  EXPECT_EQ(db->Stats().open, 1u);
  // The same id as at the start shows that cancelling a waiter does not cost the holder its
  // connection, unlike cancelling the statement that is running on it.
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID()"), held);
}

// The 3 s sleep outlasts the 1 s read timeout. The server may still answer later, so the
// connection cannot be used for another statement and must be dropped.
TEST(Pool, ReadTimeoutDropsTheConnection) {
  auto tdb = CreateDatabase("timeout");
  auto db = MustOpen(tdb.unix_dsn + "?readTimeout=1s", true);
  std::string before = Scalar(db, "SELECT CONNECTION_ID()");
  auto r = Query(db, "SELECT SLEEP(3)");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("Error 2013"), std::string::npos) << r.error().Message();
  EXPECT_EQ(db->Stats().open, 0u);
  EXPECT_NE(Scalar(db, "SELECT CONNECTION_ID()"), before);
}

// Statements of this test database whose text begins with `prefix`, as the server runs them.
std::size_t Running(const testsupport::TestDatabase& tdb, const std::string& prefix) {
  // The filter on DB keeps out statements from other databases on the same server. This query
  // starts with SELECT COUNT, so it does not count itself for the prefixes used here. An
  // underscore in prefix is a LIKE wildcard for one character, which also matches the underscore
  // itself.
  auto rows = QuerySQL(tdb,
                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                           tdb.name + "' AND INFO LIKE '" + prefix + "%'");
  return static_cast<std::size_t>(std::stoul(rows.at(0).at(0).value()));
}

// Polls until no statement beginning with `prefix` runs, for at most `limit`.
bool GoneWithin(const testsupport::TestDatabase& tdb,
                const std::string& prefix,
                std::chrono::milliseconds limit) {
  // The time is checked only after a count above zero, so there is at least one look, even with a
  // limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (Running(tdb, prefix) > 0) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Pool, CancelledStatementIsStoppedOnTheServer) {
  auto tdb = CreateDatabase("killquery");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  // The alias gives the statement a text of its own by which Running can find it in the process
  // list.
  const std::string sql = "SELECT SLEEP(60) AS stopped_on_cancel";
  // The 200 ms give the statement time to reach the server, so that there is something to stop.
  Cancelled c = CancelAfter(db, sql, 200ms);
  ASSERT_TRUE(c.result.has_value());
  ASSERT_FALSE(c.result->has_value());
  EXPECT_EQ(c.result->error().Message(), "statement cancelled");
  // Left running, the statement would hold a server thread for a minute.
  EXPECT_TRUE(GoneWithin(tdb, sql, 1s)) << "the cancelled statement still runs on the server";
  // The slot was held until the kill was done, and then given back.
  EXPECT_EQ(db->Stats().open, 0u);
  // The only slot must be free again for this to run; a slot that was not given back would leave
  // it waiting.
  EXPECT_EQ(Scalar(db, "SELECT 1"), "1");
}

// Accepts any error, since a statement may be cancelled while it runs or while it still waits for
// a connection.
asio::awaitable<void> SleepUntilCancelled(std::shared_ptr<DB> db, std::string sql) {
  auto r = co_await db->Query(sql);
  EXPECT_FALSE(r.has_value());
}

// Clients that arrive and leave in a loop: each round starts more statements than the limit
// allows and cancels them all while they run or wait.
asio::awaitable<void> CancelInRounds(std::shared_ptr<DB> db,
                                     testsupport::TestDatabase tdb,
                                     std::string sql,
                                     std::size_t* most_running) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (int round = 0; round < 5; ++round) {
    // A cancellation_signal cannot be copied or moved, and the coroutines hold slots that point
    // into it. Allocating each one separately keeps its address fixed while the vector grows.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    for (int i = 0; i < 6; ++i) {
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(ex,
                     SleepUntilCancelled(db, sql),
                     asio::bind_cancellation_slot(signals.back()->slot(), Rethrow));
    }
    // Long enough for the statements that got a connection to show up on the server before they
    // are counted.
    timer.expires_after(150ms);
    co_await timer.async_wait(asio::use_awaitable);
    *most_running = std::max(*most_running, Running(tdb, sql));
    for (auto& s : signals) {
      s->emit(asio::cancellation_type::terminal);
    }
    // The count after this short pause catches statements that outlive their cancellation. The
    // next round starts right after it, so slots given back too early would let new statements run
    // beside the old ones and push a later count over the limit.
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
    *most_running = std::max(*most_running, Running(tdb, sql));
  }
}

// Each round starts six statements against a limit of two. They sleep for 30 s, so none ends by
// itself during the test; only cancelling makes room.
TEST(Pool, CancelledStatementsNeverExceedTheOpenLimit) {
  auto tdb = CreateDatabase("killlimit");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 2, .max_idle = 2});
  const std::string sql = "SELECT SLEEP(30) AS cancelled_in_rounds";
  std::size_t most = 0;
  asio::io_context ctx;
  asio::co_spawn(ctx, CancelInRounds(db, tdb, sql, &most), Rethrow);
  ctx.run();
  EXPECT_GE(most, 1u);  // the statements did reach the server
  // The limit is checked against the server's own list, not the pool's counters, which could look
  // right while cancelled statements still ran.
  EXPECT_LE(most, 2u);
  EXPECT_TRUE(GoneWithin(tdb, sql, 1s));
  EXPECT_EQ(db->Stats().open, 0u);
  EXPECT_EQ(db->Stats().waiting, 0u);
}

// Sets up one running and one waiting statement, then closes the handle under both. Sleep expects
// success, so Close has to let the running statement finish.
asio::awaitable<void> CloseWhileWaiting(std::shared_ptr<DB> db, std::string* waiter_error) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Sleep(db, "SELECT SLEEP(0.3)"), Rethrow);
  // The lambda captures nothing and gets its values as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object, which is gone before the coroutine
  // runs.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<DB> db, std::string* out) -> asio::awaitable<void> {
        auto r = co_await db->Query("SELECT 1");
        *out = r ? "no error" : r.error().Message();
      }(db, waiter_error),
      Rethrow);
  // 50 ms is enough for the second statement to queue and well short of the 0.3 s for which the
  // first holds the connection.
  asio::steady_timer timer(ex, 50ms);
  co_await timer.async_wait(asio::use_awaitable);
  EXPECT_EQ(db->Stats().waiting, 1u);
  EXPECT_TRUE(db->Close().has_value());
}

TEST(Pool, CloseReleasesWaitersWithoutGivingThemASlot) {
  auto tdb = CreateDatabase("closewait");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string waiter_error;
  asio::io_context ctx;
  asio::co_spawn(ctx, CloseWhileWaiting(db, &waiter_error), Rethrow);
  ctx.run();
  EXPECT_EQ(waiter_error, "sql: database is closed");
  // The holder's slot came back once; the released waiter never had one to give.
  EXPECT_EQ(db->Stats().open, 0u);
  EXPECT_EQ(db->Stats().idle, 0u);
  EXPECT_EQ(db->Stats().waiting, 0u);
  // A closed handle refuses new statements with the same error that the waiter received.
  auto after = Query(db, "SELECT 1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "sql: database is closed");
}

TEST(Pool, TimeoutsBeyondTheClientsRangeDoNotWrap) {
  auto tdb = CreateDatabase("longtimeout");
  // 2^32 + 1 seconds: taken as an unsigned count of seconds it would be one second.
  auto db = MustOpen(tdb.unix_dsn + "?readTimeout=4294967297s&timeout=4294967297s", true);
  // 1.5 s lies just beyond the one second that a wrapped value would give, so a wrap fails here
  // without a long test. SLEEP returns 0 when it was not interrupted.
  auto r = Query(db, "SELECT SLEEP(1.5) AS s");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->String(0, "s"), "0");
}

asio::awaitable<void> LoopWorker(std::shared_ptr<DB> db,
                                 int worker,
                                 std::atomic<int>* ok,
                                 std::set<std::string>* ids,
                                 std::mutex* mu) {
  for (int i = 0; i < 25; ++i) {
    // As in Worker, a value unique to the statement: worker 15 uses 15000 to 15024.
    std::int64_t want = worker * 1000 + i;
    std::vector<Param> params{want};
    auto r = co_await db->Query("SELECT ? AS v, CONNECTION_ID() AS c", params);
    // A failed statement is reported with its message here, in addition to lowering the total.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r && r->Int64(0, "v") == want) {
      ++*ok;
      std::lock_guard lock(*mu);
      ids->insert(r->String(0, "c"));
    }
  }
}

// Several event loops, one thread each, as the server runs them: the limits hold for all of them
// together, and a loop whose own share is used up borrows or waits instead of blocking.
TEST(Pool, SharedByLoopsWithOneThreadEach) {
  auto tdb = CreateDatabase("loops");
  struct Case {
    std::size_t max_open;
    std::size_t max_idle;
  };
  // One connection for all four loops, then fewer connections than loops, then no limit on open
  // connections with up to four kept idle.
  const Case cases[] = {{1, 1}, {3, 2}, {0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("max_open " + std::to_string(c.max_open));
    auto db =
        MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = c.max_open, .max_idle = c.max_idle});
    constexpr int kLoops = 4;
    constexpr int kWorkersPerLoop = 6;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::atomic<int> ok{0};
    std::set<std::string> ids;
    std::mutex mu;
    for (int l = 0; l < kLoops; ++l) {
      // The hint of 1 tells the context that a single thread will run it, which the thread list
      // below keeps to.
      loops.push_back(std::make_unique<asio::io_context>(1));
      // Worker numbers continue across loops, so loop 2 with w = 3 is worker 2 * 6 + 3 = 15 and no
      // two workers ask for the same value.
      for (int w = 0; w < kWorkersPerLoop; ++w) {
        asio::co_spawn(
            *loops.back(), LoopWorker(db, l * kWorkersPerLoop + w, &ok, &ids, &mu), Rethrow);
      }
    }
    std::vector<std::thread> threads;
    for (auto& loop : loops) {
      threads.emplace_back([&loop] { loop->run(); });
    }
    for (auto& t : threads) {
      t.join();
    }
    // 4 loops with 6 workers and 25 statements each make 600 answers; a statement left waiting
    // forever would keep its loop from returning.
    EXPECT_EQ(ok.load(), kLoops * kWorkersPerLoop * 25);
    // Without a limit on open connections, the number of different ids has no bound to check.
    if (c.max_open > 0) {
      EXPECT_LE(ids.size(), c.max_open);
    }
    // max_idle holds for the handle as a whole, not per loop: with a limit of 2, at most two
    // connections remain after four loops have finished.
    EXPECT_LE(db->Stats().open, c.max_idle);
    EXPECT_EQ(db->Stats().idle, db->Stats().open);
    EXPECT_EQ(db->Stats().waiting, 0u);
  }
}

// Runs `holders` statements that keep their connections for a while, then `late` once they all
// run; returns the late statement's result.
struct Crowd {
  std::vector<Result<Rows>> held;
  std::optional<Result<Rows>> late;
};
asio::awaitable<void> Collect(std::shared_ptr<DB> db, std::string sql, std::vector<Result<Rows>>* out) {
  out->push_back(co_await db->Query(sql));
}
Crowd Crowded(std::shared_ptr<DB> db, int holders, std::string hold_sql, std::string late_sql) {
  Crowd crowd;
  asio::io_context ctx;
  for (int i = 0; i < holders; ++i) {
    asio::co_spawn(ctx, Collect(db, hold_sql, &crowd.held), Rethrow);
  }
  asio::co_spawn(ctx,
                 [](std::shared_ptr<DB> db, std::string sql, Crowd* crowd) -> asio::awaitable<void> {
                   // Once the holders have their connections.
                   asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
                   co_await pause.async_wait(asio::use_awaitable);
                   crowd->late = co_await db->Query(sql);
                 }(db, late_sql, &crowd),
                 Rethrow);
  ctx.run();
  return crowd;
}

// At the open limit a statement waits for its turn no longer than the pool's wait timeout, then
// fails with the pool's own error (an unavailable database, not a fault of the statement), and
// leaves nothing queued or taken behind.
TEST(Pool, AWaitForATurnEndsAtTheWaitTimeout) {
  auto tdb = CreateDatabase("waitlimit");
  struct Case {
    const char* name;
    std::string hold;  // what the only connection runs meanwhile
    std::chrono::milliseconds timeout;
    const char* error;  // nullptr: served
  };
  const Case cases[] = {
      {"turn comes in time", "SELECT SLEEP(0.3)", 3000ms, nullptr},
      {"turn comes too late", "SELECT SLEEP(1.5)", 300ms, "sql: no connection free within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = MustOpen(tdb.unix_dsn,
                       true,
                       PoolOptions{.max_open = 1, .max_idle = 1, .wait_timeout = c.timeout});
    Crowd crowd = Crowded(db, 1, c.hold, "SELECT 7 AS v");
    ASSERT_EQ(crowd.held.size(), 1u);
    EXPECT_TRUE(crowd.held[0].has_value()) << crowd.held[0].error().Message();
    ASSERT_TRUE(crowd.late.has_value());
    if (c.error == nullptr) {
      ASSERT_TRUE(crowd.late->has_value()) << crowd.late->error().Message();
      EXPECT_EQ((*crowd.late)->String(0, "v"), "7");
    } else {
      ASSERT_FALSE(crowd.late->has_value());
      EXPECT_EQ(crowd.late->error().Message(), c.error);
      EXPECT_TRUE(crowd.late->error().IsUnavailable());
    }
    EXPECT_EQ(db->Stats().waiting, 0u);
    EXPECT_EQ(db->Stats().open, 1u);
    EXPECT_EQ(Scalar(db, "SELECT 1"), "1");
  }
}

// Many more statements than connections, all at once: each waits its turn and every one is
// served, on no more connections than the limit.
TEST(Pool, ABurstPastTheLimitIsServedWithinTheWaitTimeout) {
  auto tdb = CreateDatabase("burst");
  auto db =
      MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 3, .max_idle = 3, .wait_timeout = 10s});
  asio::io_context ctx;
  std::atomic<int> ok{0};
  std::set<std::string> ids;
  std::mutex mu;
  constexpr int kStatements = 60;
  for (int i = 0; i < kStatements; ++i) {
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<DB> db, std::atomic<int>* ok, std::set<std::string>* ids,
           std::mutex* mu) -> asio::awaitable<void> {
          auto r = co_await db->Query("SELECT SLEEP(0.02), CONNECTION_ID() AS c");
          EXPECT_TRUE(r.has_value()) << r.error().Message();
          if (r) {
            ++*ok;
            std::lock_guard lock(*mu);
            ids->insert(r->String(0, "c"));
          }
        }(db, &ok, &ids, &mu),
        Rethrow);
  }
  ctx.run_for(10ms);
  EXPECT_GT(db->Stats().waiting, 0u);
  ctx.run();
  EXPECT_EQ(ok.load(), kStatements);
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(db->Stats().waiting, 0u);
}

// The open limit without a setting: four connections per event loop, never fewer than one page's
// lookups at once need, never more than a share of MariaDB's default max_connections (151).
TEST(Pool, DefaultOpenLimitFollowsTheEventLoops) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 8}, {2, 8}, {3, 12}, {15, 60}, {16, 64}, {64, 64}, {1024, 64}};
  for (const auto& [loops, limit] : cases) {
    EXPECT_EQ(DefaultMaxOpen(loops), limit) << loops << " loops";
  }
}

// A user the server lets hold only two sessions (MAX_USER_CONNECTIONS: error 1226 on the third):
// connections refused that way are tried again after a pause, until one is free or the wait
// timeout has passed.
TEST(Pool, ConnectionsTheServerRefusesAsBusyAreTriedAgain) {
  auto tdb = CreateDatabase("userlimit");
  const std::string user = "lim_" + tdb.name.substr(0, 40);
  ExecSQL(tdb, "CREATE USER '" + user + "'@'localhost' WITH MAX_USER_CONNECTIONS 2; GRANT ALL ON `" +
                   tdb.name + "`.* TO '" + user + "'@'localhost'");
  const std::string dsn = user + "@unix(" + tdb.socket + ")/" + tdb.name;
  struct Case {
    const char* name;
    int holders;
    std::string hold;
    std::chrono::milliseconds timeout;
    const char* error;  // nullptr: every statement served
  };
  const Case cases[] = {
      {"served once the first ones end", 4, "SELECT SLEEP(0.3)", 10s, nullptr},
      {"refused past the wait timeout", 2, "SELECT SLEEP(1.5)", 300ms, "Error 1226"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No limit of its own, and nothing kept idle: every statement opens a connection.
    auto db =
        MustOpen(dsn, true, PoolOptions{.max_open = 0, .max_idle = 0, .wait_timeout = c.timeout});
    Crowd crowd = Crowded(db, c.holders, c.hold, "SELECT 7 AS v");
    ASSERT_EQ(crowd.held.size(), static_cast<std::size_t>(c.holders));
    for (const auto& r : crowd.held) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
    ASSERT_TRUE(crowd.late.has_value());
    if (c.error == nullptr) {
      ASSERT_TRUE(crowd.late->has_value()) << crowd.late->error().Message();
    } else {
      ASSERT_FALSE(crowd.late->has_value());
      EXPECT_THAT(crowd.late->error().Message(), ::testing::HasSubstr(c.error));
      EXPECT_TRUE(crowd.late->error().IsUnavailable());
    }
    EXPECT_EQ(db->Stats().open, 0u);
  }
  ExecSQL(tdb, "DROP USER '" + user + "'@'localhost'");
}

// What a failure says about the database: out of reach or gone is Unavailable (the pages answer
// 503), a fault of the statement is not.
TEST(Pool, FailuresSayWhetherTheDatabaseIsUnavailable) {
  auto tdb = CreateDatabase("unavailable");
  testsupport::Relay relay(tdb.port);
  auto db = MustOpen("root@tcp(127.0.0.1:" + std::to_string(relay.Port()) + ")/" + tdb.name);
  auto wrong = Query(db, "SELECT * FROM no_such_table");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().IsUnavailable()) << wrong.error().Message();
  relay.Shut();
  // The idle connection was cut (a lost connection), then no new one can be made.
  for (int i = 0; i < 2; ++i) {
    auto gone = Query(db, "SELECT 1");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().IsUnavailable()) << gone.error().Message();
  }
  EXPECT_TRUE(db->Close().has_value());
  auto closed = Query(db, "SELECT 1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().IsUnavailable()) << closed.error().Message();
}

}  // namespace
}  // namespace tessary::store

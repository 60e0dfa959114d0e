#include "store/db.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/idle_slots.hpp"
#include "common/loop_shards.hpp"
#include "log/logger.hpp"
#include "store/conn.hpp"
#include "store/dsn.hpp"
#include "store/schema.hpp"

namespace tessary::store {

using detail::Conn;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// Statements at least this slow are written to the diagnostics.
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
/// Further attempts on another connection when one turned out dead before the statement ran.
constexpr int kMaxRetries = 2;

// The pause before the next connect after the server refused one as too busy: 5 ms, doubling up
// to 200 ms, each drawn from its upper half so that the refused connects of a burst spread out.
Clock::duration RetryPause(int refused) {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(Clock::now().time_since_epoch().count())));
  const std::int64_t top_us = std::min<std::int64_t>(std::int64_t{5000} << std::min(refused, 6),
                                                     200'000);
  std::uniform_int_distribution<std::int64_t> half(top_us / 2, top_us);
  return std::chrono::microseconds(half(random));
}

constexpr std::string_view kClosed = "sql: database is closed";
constexpr std::string_view kCancelled = "statement cancelled";

// One line per statement: runs of whitespace (newlines of a formatted query) become one space.
std::string OneLine(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) {
      out += ' ';
    }
    space = false;
    out += c;
  }
  return out;
}

// Session settings for every new connection, in one round trip.
std::string InitSQL(const DSN& dsn, bool presta) {
  std::vector<std::string> parts;
  if (!dsn.collation.empty()) {
    parts.push_back("collation_connection='" + dsn.collation + "'");
  }
  // The shop's own tables and values rely on the lax mode (an over-long Referer is truncated,
  // not refused); its database layer sets the same.
  if (presta && !dsn.HasSessionVar("sql_mode")) {
    parts.emplace_back("sql_mode=''");
  }
  for (const auto& [name, value] : dsn.session_vars) {
    parts.push_back(name + "=" + value);
  }
  if (parts.empty()) {
    return {};
  }
  std::string sql = "SET ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      sql += ", ";
    }
    sql += parts[i];
  }
  return sql;
}

}  // namespace

struct DB::Impl : std::enable_shared_from_this<DB::Impl> {
  // A statement waiting for a slot at the open limit.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
    // Guarded by Impl::wait_mu. Granted with a slot, and with a connection when one was idle
    // (else the waiter connects itself); or woken by Close, with nothing.
    bool granted = false;
    bool closed = false;
    std::unique_ptr<Conn> conn;
  };

  // The connections one event loop keeps idle.
  struct Share {
    explicit Share(std::size_t capacity) : idle(capacity) {}
    IdleSlots<Conn> idle;
  };

  // A slot of the pool with its connection; returned on Done, dropped when destroyed without.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Conn> conn, bool reused, Share* home)
        : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused), home_(home) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease() {
      if (pool_) {
        pool_->Release(std::move(conn_), false, home_);
      }
    }
    Conn& conn() { return *conn_; }
    [[nodiscard]] bool reused() const { return reused_; }
    void Done() {
      bool reusable = !conn_->Broken();
      pool_->Release(std::move(conn_), reusable, home_);
      pool_.reset();
    }

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Conn> conn_;
    bool reused_;
    Share* home_;  // the share of the loop that took it, where it goes back
  };

  Impl(asio::any_io_executor ex, DSN d, std::string init, PoolOptions o)
      : executor(std::move(ex)),
        dsn(std::move(d)),
        init_sql(std::move(init)),
        options(o),
        shares([cap = o.max_idle] { return std::make_unique<Share>(cap); }) {
    boost::system::error_code not_ip;
    asio::ip::make_address(dsn.host, not_ip);
    if (dsn.net == DSN::Net::TCP && dsn.tls == DSN::TLS::Verify && not_ip) {
      blocking = std::make_unique<asio::thread_pool>(2);
    }
  }
  ~Impl() {
    if (blocking) {
      blocking->join();
    }
  }

  asio::any_io_executor executor;
  const DSN dsn;
  const std::string init_sql;
  const PoolOptions options;

  // Two threads for the one connect the client library cannot make without blocking (a verified
  // TLS connection to a host name); none for every other DSN.
  std::unique_ptr<asio::thread_pool> blocking;

  LoopShards<Share> shares;
  std::atomic<std::size_t> open{0};  // slots taken: connections open, being opened or killed
  std::atomic<std::size_t> idle{0};  // connections kept in the shares
  std::atomic<bool> closed{false};

  // Only statements at the open limit come here.
  std::mutex wait_mu;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::atomic<std::size_t> waiting{0};  // waiters.size(), readable without the lock

  Share& shareOf(const asio::any_io_executor& ex) {
    return shares.For(&asio::query(ex, asio::execution::context));
  }

  // An idle connection: the loop's own first, then one another loop keeps.
  std::unique_ptr<Conn> takeIdle(Share& own) {
    std::unique_ptr<Conn> c = own.idle.Take();
    if (!c) {
      shares.ForEach([&](Share& other) {
        if (!c && &other != &own) {
          c = other.idle.Take();
        }
      });
    }
    if (c) {
      idle.fetch_sub(1);
    }
    return c;
  }

  bool reserveSlot() {
    if (options.max_open == 0) {
      open.fetch_add(1);
      return true;
    }
    std::size_t n = open.load();
    while (n < options.max_open) {
      if (open.compare_exchange_weak(n, n + 1)) {
        return true;
      }
    }
    return false;
  }

  // Hands whatever is free (an idle connection, else a slot) to the longest waiters.
  void serveWaiters(Share& own) {
    while (waiting.load() > 0) {
      std::unique_lock lock(wait_mu);
      if (waiters.empty()) {
        return;
      }
      std::unique_ptr<Conn> c = takeIdle(own);
      if (!c && !reserveSlot()) {
        return;  // whoever holds the slots serves the queue when it lets one go
      }
      std::shared_ptr<Waiter> w = std::move(waiters.front());
      waiters.pop_front();
      waiting.fetch_sub(1);
      w->granted = true;
      w->conn = std::move(c);
      lock.unlock();
      w->ch.try_send(boost::system::error_code());
    }
  }

  void drainIdle() {
    shares.ForEach([&](Share& s) {
      while (std::unique_ptr<Conn> c = s.idle.Take()) {
        idle.fetch_sub(1);
        open.fetch_sub(1);
      }
    });
  }

  asio::awaitable<Result<Lease>> Acquire();
  // Queues for a slot until `deadline`: a connection when one was handed over, or null for a
  // slot to open one in.
  asio::awaitable<Result<std::unique_ptr<Conn>>> waitTurn(asio::any_io_executor ex,
                                                          Share& own,
                                                          Clock::time_point deadline);
  // Gives a slot back: the connection (when fit) to a waiter, else idle in `home`, else closed.
  void Release(std::unique_ptr<Conn> conn, bool reusable, Share* home);
  Result<void> Close();
  static asio::awaitable<void> KillAndRelease(std::shared_ptr<Impl> self, Lease lease);
  void Diagnostic(std::string_view msg, std::initializer_list<log::Field> fields) const {
    if (options.diagnostics != nullptr) {
      options.diagnostics->Warn(msg, fields);
    }
  }

  template <class T, class Op>
  asio::awaitable<Result<T>> Run(std::string_view sql, bool retry_always, Op op);
};

asio::awaitable<Result<DB::Impl::Lease>> DB::Impl::Acquire() {
  if (closed.load()) {
    co_return Fail(Error::Unavailable(std::string(kClosed)));
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Share& own = shareOf(ex);
  // The clock is read only once a statement has to wait.
  std::optional<Clock::time_point> deadline;
  auto waitUntil = [&] {
    if (!deadline) {
      deadline = options.wait_timeout.count() > 0 ? Clock::now() + options.wait_timeout
                                                  : Clock::time_point::max();
    }
    return *deadline;
  };
  for (int refused = 0;; ++refused) {
    while (std::unique_ptr<Conn> c = takeIdle(own)) {
      if (c->Alive()) {
        co_return Lease(shared_from_this(), std::move(c), true, &own);
      }
      c.reset();
      open.fetch_sub(1);
    }

    if (!reserveSlot()) {
      auto turn = co_await waitTurn(ex, own, waitUntil());
      if (!turn) {
        co_return std::unexpected(turn.error());
      }
      if (*turn) {
        if ((*turn)->Alive()) {
          co_return Lease(shared_from_this(), std::move(*turn), true, &own);
        }
        turn->reset();  // dead: its slot is ours to open a new one
      }
    }

    bool busy = false;
    auto conn = co_await Conn::Connect(dsn, init_sql, blocking.get(), &busy);
    if (conn) {
      co_return Lease(shared_from_this(), std::move(*conn), false, &own);
    }
    Release(nullptr, false, &own);
    if (!busy) {
      co_return std::unexpected(conn.error());
    }
    // A burst can fill the server's connections (or its accept queue) for a moment: try again
    // after a pause that grows, within the wait timeout, taking any connection freed meanwhile.
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = waitUntil();
    if (now >= until) {
      co_return std::unexpected(conn.error());
    }
    auto pause = std::min<Clock::duration>(RetryPause(refused), until - now);
    asio::steady_timer timer(ex, pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Fail(std::string(kCancelled));
    }
    if (closed.load()) {
      co_return Fail(Error::Unavailable(std::string(kClosed)));
    }
  }
}

asio::awaitable<Result<std::unique_ptr<Conn>>> DB::Impl::waitTurn(asio::any_io_executor ex,
                                                                   Share& own,
                                                                   Clock::time_point deadline) {
  const auto wait_start = Clock::now();
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(wait_mu);
    if (closed.load()) {
      co_return Fail(Error::Unavailable(std::string(kClosed)));
    }
    waiters.push_back(waiter);
    waiting.fetch_add(1);
  }
  // A slot freed between the attempt above and joining the queue is served now: a releaser
  // either sees this waiter or left its connection (or slot) where this finds it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  serveWaiters(own);

  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  bool timed_out = false;
  if (cs.cancelled() != asio::cancellation_type::none) {
    ec = asio::error::operation_aborted;
  } else if (deadline == Clock::time_point::max()) {
    auto [received] = co_await waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    ec = received;
  } else {
    // The timer exists only for statements that queue, the slow path.
    asio::steady_timer timer(ex, deadline);
    auto receive = waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(receive) || std::move(expire);
    auto first = co_await std::move(race);
    if (first.index() == 0) {
      ec = std::get<0>(std::get<0>(first));
    } else {
      timed_out = !std::get<0>(std::get<1>(first));
      ec = asio::error::operation_aborted;
    }
  }
  std::unique_ptr<Conn> granted_conn;
  bool granted = false;
  bool woken_by_close = false;
  {
    std::lock_guard lock(wait_mu);
    granted = waiter->granted;
    woken_by_close = waiter->closed;
    if (granted) {
      granted_conn = std::move(waiter->conn);
    } else if (!woken_by_close && std::erase(waiters, waiter) > 0) {
      waiting.fetch_sub(1);
    }
  }
  options.metrics.wait.Observe(std::chrono::duration<double>(Clock::now() - wait_start).count());
  if (!granted) {
    // Released without a slot (by Close, the deadline or a cancellation): nothing to give back.
    if (woken_by_close) {
      co_return Fail(Error::Unavailable(std::string(kClosed)));
    }
    if (timed_out) {
      co_return Fail(Error::Unavailable(fmt::format(
          "sql: no connection free within {}ms", options.wait_timeout.count())));
    }
    co_return Fail(std::string(kCancelled));
  }
  // Granted as the deadline passed: the turn came in time, so it is taken.
  if ((ec && !timed_out) || closed.load()) {
    // Hand what was granted on to the next in line.
    bool now_closed = closed.load();
    Release(std::move(granted_conn), !now_closed, &own);
    if (now_closed) {
      co_return Fail(Error::Unavailable(std::string(kClosed)));
    }
    co_return Fail(std::string(kCancelled));
  }
  co_return granted_conn;
}

void DB::Impl::Release(std::unique_ptr<Conn> conn, bool reusable, Share* home) {
  const bool keep = conn && reusable && !closed.load() && !conn->Broken();
  if (keep && waiting.load() > 0) {
    // The connection passes to the longest waiter with its slot.
    std::unique_lock lock(wait_mu);
    if (!waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters.front());
      waiters.pop_front();
      waiting.fetch_sub(1);
      w->granted = true;
      w->conn = std::move(conn);
      lock.unlock();
      w->ch.try_send(boost::system::error_code());
      return;
    }
  }
  bool kept = false;
  if (keep && home != nullptr) {
    if (idle.fetch_add(1) < options.max_idle && home->idle.Put(conn)) {
      kept = true;
    } else {
      idle.fetch_sub(1);
    }
  }
  if (!kept) {
    conn.reset();
    open.fetch_sub(1);
  } else if (closed.load()) {
    drainIdle();  // Close ran meanwhile and may have missed this one
  }
  // Pairs with the waiter's fence: either it is seen here, or it finds what was just freed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiting.load() > 0) {
    serveWaiters(home != nullptr ? *home : shareOf(executor));
  }
}

Result<void> DB::Impl::Close() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(wait_mu);
    if (closed.exchange(true)) {
      return {};
    }
    woken = std::move(waiters);
    waiters.clear();
    waiting.store(0);
    for (auto& w : woken) {
      w->closed = true;  // released without a slot
    }
  }
  for (auto& w : woken) {
    w->ch.try_send(boost::system::error_code());
  }
  drainIdle();
  return {};
}

namespace {

/// Time allowed for stopping a cancelled statement on the server (connect, KILL and its end).
constexpr auto kKillTimeout = std::chrono::seconds(5);

asio::awaitable<Result<void>> KillQuery(std::shared_ptr<DB::Impl> pool, std::uint64_t thread_id) {
  auto conn = co_await Conn::Connect(pool->dsn, "", pool->blocking.get());
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  // The whole connection, not only its statement: a statement still on its way to the server
  // would otherwise start after a KILL QUERY found the thread idle. The connection is given up
  // anyway.
  auto killed = co_await (*conn)->Exec("KILL CONNECTION " + std::to_string(thread_id), {});
  if (!killed) {
    co_return std::unexpected(killed.error());
  }
  // KILL only marks the thread: its statement stops at its next check. Until the thread is gone
  // the statement still runs on the server, so the slot stays taken until then.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const std::vector<Param> thread{static_cast<std::uint64_t>(thread_id)};
  const std::string stillRunning =
      "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = ?";
  for (;;) {
    auto running = co_await (*conn)->Query(stillRunning, thread);
    if (!running) {
      co_return std::unexpected(running.error());
    }
    if (running->Empty()) {
      co_return Result<void>{};
    }
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> DB::Impl::KillAndRelease(std::shared_ptr<Impl> self, Lease lease) {
  // The server goes on running a statement whose client stopped listening: stop it there, and
  // keep its slot taken until then, so cancelled requests cannot pile statements up on the server
  // beyond the open limit.
  const std::uint64_t id = lease.conn().ThreadID();
  asio::steady_timer limit(co_await asio::this_coro::executor, kKillTimeout);
  auto kill = KillQuery(self, id);
  auto wait = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(kill) || std::move(wait);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    self->Diagnostic("sql kill query failed", {{"thread_id", id}, {"error", "i/o timeout"}});
  } else if (auto& r = std::get<0>(outcome); !r) {
    self->Diagnostic("sql kill query failed", {{"thread_id", id}, {"error", r.error().Message()}});
  } else {
    self->options.metrics.killed.Inc();
  }
  // The lease goes here: its broken connection closes and the slot passes on.
}

template <class T, class Op>
asio::awaitable<Result<T>> DB::Impl::Run(std::string_view sql, bool retry_always, Op op) {
  Clock::time_point start = Clock::now();
  Result<T> result = Fail(std::string(kCancelled));
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // Already cancelled: fail before a connection is taken and spoilt by a half-sent statement.
  const bool cancelled_before = cs.cancelled() != asio::cancellation_type::none;
  for (int attempt = 0; !cancelled_before; ++attempt) {
    auto lease = co_await Acquire();
    if (!lease) {
      result = std::unexpected(lease.error());
      break;
    }
    Conn& c = lease->conn();
    result = co_await op(c);
    if (!result && c.Broken() && !c.Cancelled() && lease->reused() && attempt < kMaxRetries &&
        (retry_always || c.FailedBeforeRun())) {
      // Lost while idle (server restart, kill, timeout) and nothing ran: another connection.
      continue;
    }
    if (!result && c.Cancelled()) {
      result = Fail(std::string(kCancelled));
      if (c.Broken() && c.ThreadID() != 0) {
        // Cut off mid-exchange: the statement may be running on the server.
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex, KillAndRelease(shared_from_this(), std::move(*lease)), [](std::exception_ptr) {});
        break;
      }
    }
    lease->Done();
    break;
  }
  if (!result) {
    // A statement of a request that went away is no fault of the database.
    const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    (cancelled ? options.metrics.cancelled : options.metrics.errors).Inc();
  }
  if (!sql.empty()) {
    const auto elapsed = Clock::now() - start;
    const auto micros = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    if (!result) {
      Diagnostic("sql failed",
                 {{"elapsed_us", micros},
                  {"error", result.error().Message()},
                  {"sql", OneLine(sql)}});
    } else if (elapsed >= kSlowStatement) {
      Diagnostic("sql slow", {{"elapsed_us", micros}, {"sql", OneLine(sql)}});
    }
  }
  co_return result;
}

DB::DB(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() {
  if (impl_) {
    (void)impl_->Close();
  }
}

namespace {

// The public entry points are plain functions that copy their text arguments into these
// coroutines: an awaitable may start after the caller's temporaries are gone (co_spawn).
asio::awaitable<Result<Rows>> RunQuery(std::shared_ptr<DB::Impl> impl,
                                       std::string sql,
                                       std::vector<Param> params) {
  auto op = [&sql, &params](Conn& c) { return c.Query(sql, params); };
  co_return co_await impl->Run<Rows>(sql, false, op);
}

asio::awaitable<Result<ExecResult>> RunExec(std::shared_ptr<DB::Impl> impl,
                                            std::string sql,
                                            std::vector<Param> params) {
  auto op = [&sql, &params](Conn& c) { return c.Exec(sql, params); };
  co_return co_await impl->Run<ExecResult>(sql, false, op);
}

}  // namespace

asio::awaitable<Result<Rows>> DB::Query(std::string_view sql, std::vector<Param> params) {
  return RunQuery(impl_, std::string(sql), std::move(params));
}

asio::awaitable<Result<ExecResult>> DB::Exec(std::string_view sql, std::vector<Param> params) {
  return RunExec(impl_, std::string(sql), std::move(params));
}

asio::awaitable<Result<void>> DB::Ping() {
  std::shared_ptr<Impl> impl = impl_;
  auto op = [](Conn& c) { return c.Ping(); };
  co_return co_await impl->Run<void>({}, true, op);
}

Result<void> DB::Close() {
  return impl_->Close();
}

PoolStats DB::Stats() const {
  return PoolStats{impl_->open.load(), impl_->idle.load(), impl_->waiting.load()};
}

namespace {

bool SupportedDialect(std::string_view dialect) {
  return dialect == "mysql" || dialect == "mariadb";
}

asio::awaitable<Result<std::shared_ptr<DB>>> OpenHandle(asio::any_io_executor executor,
                                                        std::string_view dsn_text,
                                                        PoolOptions options,
                                                        bool presta) {
  auto dsn = ParseDSN(dsn_text);
  if (!dsn) {
    co_return std::unexpected(dsn.error());
  }
  std::string init = InitSQL(*dsn, presta);
  auto impl = std::make_shared<DB::Impl>(std::move(executor), std::move(*dsn), init, options);
  auto db = std::make_shared<DB>(impl);
  auto version = co_await db->Query("SELECT VERSION()");
  if (!version) {
    co_return std::unexpected(version.error());
  }
  auto ping = co_await db->Ping();
  if (!ping) {
    co_return std::unexpected(ping.error());
  }
  co_return db;
}

}  // namespace

namespace {

asio::awaitable<Result<std::shared_ptr<DB>>> OpenApp(asio::any_io_executor executor,
                                                     std::string dialect,
                                                     std::string dsn,
                                                     PoolOptions options) {
  if (!SupportedDialect(dialect)) {
    co_return Fail("unsupported app db dialect");
  }
  auto db = co_await OpenHandle(std::move(executor), dsn, options, false);
  if (!db) {
    co_return std::unexpected(db.error());
  }
  auto migrated = co_await MigrateFeatureFlags(**db);
  if (!migrated) {
    co_return std::unexpected(migrated.error());
  }
  co_return db;
}

asio::awaitable<Result<std::shared_ptr<DB>>> OpenShop(asio::any_io_executor executor,
                                                      std::string dialect,
                                                      std::string dsn,
                                                      PoolOptions options) {
  if (!SupportedDialect(dialect)) {
    co_return Fail("unsupported prestashop db dialect");
  }
  co_return co_await OpenHandle(std::move(executor), dsn, options, true);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<DB>>> Open(asio::any_io_executor executor,
                                                  std::string_view dialect,
                                                  std::string_view dsn,
                                                  PoolOptions options) {
  return OpenApp(std::move(executor), std::string(dialect), std::string(dsn), options);
}

asio::awaitable<Result<std::shared_ptr<DB>>> OpenPresta(asio::any_io_executor executor,
                                                        std::string_view dialect,
                                                        std::string_view dsn,
                                                        PoolOptions options) {
  return OpenShop(std::move(executor), std::string(dialect), std::string(dsn), options);
}

}  // namespace tessary::store

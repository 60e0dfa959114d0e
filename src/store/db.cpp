#include "store/db.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/logger.hpp"
#include "store/conn.hpp"
#include "store/dsn.hpp"
#include "store/schema.hpp"

namespace tessary::store {

using detail::Conn;
using Clock = std::chrono::steady_clock;

namespace {

/// Statements at least this slow are written to the diagnostics.
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
/// Further attempts on another connection when one turned out dead before the statement ran.
constexpr int kMaxRetries = 2;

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
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
    // Guarded by Impl::mu. Granted with a connection, or with none: then the waiter owns an
    // open slot and connects itself.
    bool granted = false;
    std::unique_ptr<Conn> conn;
  };

  // A connection taken from the pool; returned on Done, dropped when destroyed without.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Conn> conn, bool reused)
        : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease() {
      if (pool_) {
        pool_->Release(std::move(conn_), false);
      }
    }
    Conn& conn() { return *conn_; }
    [[nodiscard]] bool reused() const { return reused_; }
    void Done() {
      bool reusable = !conn_->Broken();
      pool_->Release(std::move(conn_), reusable);
      pool_.reset();
    }

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Conn> conn_;
    bool reused_;
  };

  Impl(asio::any_io_executor ex, DSN d, std::string init, PoolOptions o)
      : executor(std::move(ex)), dsn(std::move(d)), init_sql(std::move(init)), options(o) {}

  asio::any_io_executor executor;
  const DSN dsn;
  const std::string init_sql;
  const PoolOptions options;

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::size_t open = 0;
  bool closed = false;

  asio::awaitable<Result<Lease>> Acquire();
  void Release(std::unique_ptr<Conn> conn, bool reusable);
  Result<void> Close();

  template <class T, class Op>
  asio::awaitable<Result<T>> Run(std::string_view sql, bool retry_always, Op op);
};

asio::awaitable<Result<DB::Impl::Lease>> DB::Impl::Acquire() {
  std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
  std::shared_ptr<Waiter> waiter;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu);
    if (closed) {
      co_return Fail(std::string(kClosed));
    }
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (c->Alive()) {
        co_return Lease(shared_from_this(), std::move(c), true);
      }
      --open;
      dead.push_back(std::move(c));
    }
    if (options.max_open == 0 || open < options.max_open) {
      ++open;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters.push_back(waiter);
    }
  }
  dead.clear();

  if (waiter) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    boost::system::error_code ec;
    if (cs.cancelled() == asio::cancellation_type::none) {
      auto [received] = co_await waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable));
      ec = received;
    } else {
      ec = asio::error::operation_aborted;
    }
    std::unique_ptr<Conn> granted_conn;
    bool granted = false;
    bool now_closed = false;
    {
      std::lock_guard lock(mu);
      granted = waiter->granted;
      now_closed = closed;
      if (granted) {
        granted_conn = std::move(waiter->conn);
      } else {
        std::erase(waiters, waiter);
      }
    }
    if (!granted) {
      co_return Fail(std::string(kCancelled));
    }
    if (ec || now_closed) {
      // Hand what was granted on to the next in line.
      Release(std::move(granted_conn), !now_closed);
      co_return Fail(std::string(now_closed ? kClosed : kCancelled));
    }
    if (granted_conn) {
      if (granted_conn->Alive()) {
        co_return Lease(shared_from_this(), std::move(granted_conn), true);
      }
      granted_conn.reset();  // dead: its slot is ours to open a new one
    }
  }

  auto conn = co_await Conn::Connect(dsn, init_sql);
  if (!conn) {
    Release(nullptr, false);
    co_return std::unexpected(conn.error());
  }
  co_return Lease(shared_from_this(), std::move(*conn), false);
}

void DB::Impl::Release(std::unique_ptr<Conn> conn, bool reusable) {
  std::shared_ptr<Waiter> wake;
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu);
    bool keep = conn && reusable && !closed && !conn->Broken();
    if (!waiters.empty()) {
      // The slot (and the connection, when it is fit) passes to the longest waiter.
      wake = std::move(waiters.front());
      waiters.pop_front();
      wake->granted = true;
      if (keep) {
        wake->conn = std::move(conn);
      } else {
        drop = std::move(conn);
      }
    } else if (keep && idle.size() < options.max_idle) {
      idle.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
      --open;
    }
  }
  if (wake) {
    wake->ch.try_send(boost::system::error_code());
  }
}

Result<void> DB::Impl::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu);
    if (closed) {
      return {};
    }
    closed = true;
    closing = std::move(idle);
    idle.clear();
    open -= closing.size();
    woken = std::move(waiters);
    waiters.clear();
    for (auto& w : woken) {
      w->granted = true;
    }
  }
  for (auto& w : woken) {
    w->ch.try_send(boost::system::error_code());
  }
  return {};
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
    }
    lease->Done();
    break;
  }
  if (!sql.empty()) {
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
      log::Logger::Default().Plain(fmt::format(
          "sql failed in {:.3f}ms: {} [{}]", elapsed, result.error().Message(), OneLine(sql)));
    } else if (Clock::now() - start >= kSlowStatement) {
      log::Logger::Default().Plain(fmt::format("sql slow {:.3f}ms [{}]", elapsed, OneLine(sql)));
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
  std::lock_guard lock(impl_->mu);
  return PoolStats{impl_->open, impl_->idle.size(), impl_->waiters.size()};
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

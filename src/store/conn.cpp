#include "store/conn.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/resolve.hpp"

namespace tessary::store::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using WaitType = asio::posix::descriptor_base::wait_type;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client errors that leave the protocol state unknown, and server errors that end the session.
bool BreaksConnection(unsigned int code) {
  switch (code) {
    case 2030:  // statement not prepared
    case 2031:  // parameters not bound
    case 2034:  // invalid parameter number
    case 2036:  // unsupported buffer type
    case 2057:  // column count changed
      return false;
    case 1053:  // server shutdown in progress
    case 1152:  // aborted connection
    case 1158:  // net read error
    case 1159:  // net read interrupted
    case 1160:  // net write error
    case 1161:  // net write interrupted
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
  }
}

// Refusals of a new connection that say the server is busy rather than gone: its connection limit
// (max_connections, the global max_user_connections, the user's own limit), or a handshake it
// broke off. Another attempt a moment later can succeed.
bool BusyRefusal(unsigned int code) {
  switch (code) {
    case 1040:  // too many connections
    case 1203:  // the user has more than max_user_connections
    case 1226:  // the user's own resource limit
    case 2006:  // server has gone away (during the handshake)
    case 2013:  // lost connection (during the handshake)
      return true;
    default:
      return false;
  }
}

// Whatever keeps a connection from opening leaves the database out of reach for this request.
Error Unreachable(const Error& e) {
  return e.IsUnavailable() ? e : Error::Unavailable(e.Message());
}

// The client library keeps its timeouts in whole seconds and turns them into milliseconds in an
// int: longer ones would wrap into short (or negative) ones.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;

unsigned int Seconds(std::chrono::milliseconds given, std::chrono::seconds fallback) {
  if (given.count() <= 0) {
    return static_cast<unsigned int>(fallback.count());
  }
  return static_cast<unsigned int>(std::clamp<std::int64_t>(
      std::chrono::ceil<std::chrono::seconds>(given).count(), 1, kMaxTimeoutSeconds));
}

// Waits until the socket is ready. Edge-triggered reactors only report readiness that arrives
// after the wait is queued, while the client library may have seen EAGAIN a moment before: so
// queue the wait first, then look once at the socket's level, and end the wait at once (by
// cancelling it, flagged in `ready`) when it is already ready.
template <class Token>
auto AsyncReady(asio::posix::stream_descriptor& desc,
                int fd,
                WaitType type,
                short events,
                bool& ready,
                Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&desc, fd, type, events, &ready](auto handler) {
        desc.async_wait(type, std::move(handler));
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, 0) > 0) {
          ready = true;
          error_code ignored;
          desc.cancel(ignored);
        }
      },
      token);
}

}  // namespace

struct Conn::IO {
  IO(const asio::any_io_executor& ex, int socket)
      : ctx(&asio::query(ex, asio::execution::context)), fd(socket), desc(ex, socket), timer(ex) {}
  ~IO() {
    // The client library owns the socket.
    desc.release();
  }
  asio::execution_context* ctx;
  int fd;
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
};

struct Conn::Stmt {
  MYSQL_STMT* h = nullptr;
  std::uint64_t seq = 0;
};

Conn::Conn() = default;

Conn::~Conn() {
  closeHard();
}

void Conn::detach() noexcept {
  io_.reset();
}

void Conn::closeHard() noexcept {
  detach();
  if (mysql_ == nullptr) {
    return;
  }
  if (broken_) {
    // Whatever is half done on the wire must fail at once rather than wait for the peer.
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  mysql_close(mysql_);
  mysql_ = nullptr;
  // mysql_close detached the statements from the connection; this only frees them.
  for (auto& [sql, st] : stmts_) {
    mysql_stmt_close(st->h);
  }
  stmts_.clear();
}

template <class Start, class Cont>
asio::awaitable<bool> Conn::drive(Start start, Cont cont) {
  int status = start();
  while (status != 0) {
    int event = co_await wait(status);
    if (event < 0) {
      co_return false;
    }
    status = cont(event);
  }
  co_return true;
}

asio::awaitable<int> Conn::wait(int status) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    cancelled_ = true;
    co_return -1;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  // While connecting, the library may close its socket and open another for the next address,
  // which can get the same descriptor number: the reactor would still watch the closed one. So
  // every wait of a connect registers the descriptor afresh.
  if (!io_ || connecting_ || io_->fd != fd ||
      io_->ctx != &asio::query(ex, asio::execution::context)) {
    detach();
    io_ = std::make_unique<IO>(ex, fd);
  }

  // Read wins when both are asked for (a TLS layer wanting to read during a write).
  bool want_read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
  bool want_write = !want_read && (status & MYSQL_WAIT_WRITE) != 0;
  int fired = want_read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
  WaitType type = want_read ? WaitType::wait_read : WaitType::wait_write;
  short events = want_read ? POLLIN : POLLOUT;
  self_ready_ = false;

  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    io_->timer.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
    if (!want_read && !want_write) {
      auto [ec] = co_await io_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        cancelled_ = true;
        co_return -1;
      }
      timed_out_ = true;
      co_return MYSQL_WAIT_TIMEOUT;
    }
    auto [order, ec_io, ec_timer] =
        co_await asio::experimental::make_parallel_group(
            AsyncReady(io_->desc, fd, type, events, self_ready_, asio::deferred),
            io_->timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !ec_timer) {
      timed_out_ = true;
      co_return MYSQL_WAIT_TIMEOUT;
    }
    if (!ec_io || self_ready_ || ec_io != asio::error::operation_aborted) {
      co_return fired;
    }
  } else {
    auto [ec] = co_await AsyncReady(
        io_->desc, fd, type, events, self_ready_, asio::as_tuple(asio::use_awaitable));
    if (!ec || self_ready_ || ec != asio::error::operation_aborted) {
      co_return fired;
    }
  }
  cancelled_ = true;
  co_return -1;
}

Error Conn::fail(Error e) {
  if (timed_out_) {
    broken_ = true;
    return e.Wrap("i/o timeout");
  }
  return e;
}

Error Conn::connError() {
  unsigned int code = mysql_errno(mysql_);
  std::string text =
      fmt::format("Error {} ({}): {}", code, mysql_sqlstate(mysql_), mysql_error(mysql_));
  if (BreaksConnection(code)) {
    // The server is gone or cut the session: nothing wrong with the statement itself.
    broken_ = true;
    return fail(Error::Unavailable(std::move(text)));
  }
  return fail(Error(std::move(text)));
}

Error Conn::stmtError(MYSQL_STMT* stmt) {
  unsigned int code = mysql_stmt_errno(stmt);
  std::string text =
      fmt::format("Error {} ({}): {}", code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  if (BreaksConnection(code)) {
    broken_ = true;
    return fail(Error::Unavailable(std::move(text)));
  }
  return fail(Error(std::move(text)));
}

Error Conn::interrupted() {
  // The library is suspended in the middle of an exchange: the connection cannot be reused.
  broken_ = true;
  return Error("statement cancelled");
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::Connect(const DSN& dsn,
                                                             std::string init_sql,
                                                             asio::thread_pool* blocking,
                                                             bool* busy) {
  unsigned int code = 0;
  auto made = co_await connectAny(dsn, init_sql, blocking, &code);
  if (busy != nullptr) {
    *busy = !made && BusyRefusal(code);
  }
  co_return made;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::connectAny(const DSN& dsn,
                                                                const std::string& init_sql,
                                                                asio::thread_pool* blocking,
                                                                unsigned int* code_out) {
  InitLibrary();
  error_code not_ip;
  asio::ip::make_address(dsn.host, not_ip);
  if (dsn.net != DSN::Net::TCP || !not_ip) {
    co_return co_await connectTo(dsn, dsn.host, init_sql, code_out, nullptr);
  }
  // The client library resolves names with a blocking call on the calling thread; resolve here
  // instead, off the I/O threads and within the connect timeout, and try the addresses in turn.
  const auto limit = std::chrono::seconds(Seconds(dsn.timeout, kDefaultConnectTimeout));
  Resolved resolved = co_await ResolveWithin(dsn.host, std::to_string(dsn.port), limit);
  if (resolved.outcome == Resolved::Outcome::Cancelled) {
    co_return Fail(std::string("statement cancelled"));
  }
  if (resolved.outcome == Resolved::Outcome::TimedOut) {
    co_return Fail(Error::Unavailable(fmt::format("resolve {}: i/o timeout", dsn.host)));
  }
  if (resolved.error) {
    co_return Fail(
        Error::Unavailable(fmt::format("resolve {}: {}", dsn.host, resolved.error.message())));
  }
  if (dsn.tls == DSN::TLS::Verify) {
    // Certificate checks need the name itself, so the library looks it up once more: on the
    // blocking pool when there is one, within the connect timeout.
    co_return co_await connectTo(dsn, dsn.host, init_sql, code_out, blocking);
  }
  Result<std::unique_ptr<Conn>> last =
      Fail(Error::Unavailable(fmt::format("resolve {}: no address", dsn.host)));
  for (const auto& entry : resolved.results) {
    unsigned int code = 0;
    last =
        co_await connectTo(dsn, entry.endpoint().address().to_string(), init_sql, &code, nullptr);
    *code_out = code;
    // Only "nothing answers there" moves on to the next address.
    if (last || (code != CR_CONNECTION_ERROR && code != CR_CONN_HOST_ERROR)) {
      break;
    }
  }
  co_return last;
}

namespace {

// A connect run with the library's blocking call on another thread, which the waiting coroutine
// may give up on: whoever comes second of the two closes the connection.
struct BlockingConnect {
  enum State { kRunning, kDone, kAbandoned };
  std::atomic<int> state{kRunning};
  MYSQL* ret = nullptr;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::connectTo(const DSN& dsn,
                                                               std::string host_name,
                                                               const std::string& init_sql,
                                                               unsigned int* error_code_out,
                                                               asio::thread_pool* blocking) {
  std::unique_ptr<Conn> c(new Conn());
  c->mysql_ = mysql_init(nullptr);
  if (c->mysql_ == nullptr) {
    co_return Fail("mysql_init: out of memory");
  }
  MYSQL* m = c->mysql_;
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // "localhost" would otherwise mean the unix socket to this client library.
  unsigned int protocol = dsn.net == DSN::Net::TCP ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int connect_timeout = Seconds(dsn.timeout, kDefaultConnectTimeout);
  unsigned int read_timeout = Seconds(dsn.read_timeout, kDefaultIOTimeout);
  unsigned int write_timeout = Seconds(dsn.write_timeout, kDefaultIOTimeout);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  std::string charset = dsn.charset.empty() ? std::string("utf8mb4") : dsn.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (dsn.tls != DSN::TLS::Off) {
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (dsn.tls != DSN::TLS::Preferred) {
      my_bool enforce = 1;
      my_bool verify = dsn.tls == DSN::TLS::Verify ? 1 : 0;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
  }
  unsigned long flags = dsn.client_found_rows ? CLIENT_FOUND_ROWS : 0;

  const char* host = dsn.net == DSN::Net::TCP ? host_name.c_str() : "localhost";
  const char* socket = dsn.net == DSN::Net::Unix ? dsn.socket.c_str() : nullptr;
  const char* db = dsn.database.empty() ? nullptr : dsn.database.c_str();
  unsigned int port = dsn.net == DSN::Net::TCP ? dsn.port : 0;
  MYSQL* ret = nullptr;
  bool ok = false;
  if (blocking != nullptr) {
    // The library resolves the name inside its connect call, blocking the calling thread: make
    // that call on the blocking pool, and wait for it no longer than the connect timeout.
    auto ex = co_await asio::this_coro::executor;
    auto job = std::make_shared<BlockingConnect>();
    using Done = asio::experimental::concurrent_channel<void(error_code)>;
    auto done = std::make_shared<Done>(ex, 1);
    c->mysql_ = nullptr;  // the job owns the handle until it hands it back
    asio::post(*blocking,
               [job,
                done,
                m,
                host = std::string(host),
                user = dsn.user,
                password = dsn.password,
                database = dsn.database,
                port,
                flags] {
                 job->ret = mysql_real_connect(m,
                                               host.c_str(),
                                               user.c_str(),
                                               password.c_str(),
                                               database.empty() ? nullptr : database.c_str(),
                                               port,
                                               nullptr,
                                               flags);
                 if (job->state.exchange(BlockingConnect::kDone) == BlockingConnect::kAbandoned) {
                   mysql_close(m);
                   return;
                 }
                 done->try_send(error_code());
               });
    asio::steady_timer limit(ex, std::chrono::seconds(connect_timeout));
    auto received = done->async_receive(asio::as_tuple(asio::use_awaitable));
    auto waited = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(received) || std::move(waited);
    auto first = co_await std::move(race);
    bool answered = first.index() == 0 && !std::get<0>(std::get<0>(first));
    if (!answered) {
      if (job->state.exchange(BlockingConnect::kAbandoned) == BlockingConnect::kDone) {
        mysql_close(m);
      }
      bool timed_out = first.index() == 1 && !std::get<0>(std::get<1>(first));
      if (timed_out) {
        co_return Fail(Error::Unavailable("connect: i/o timeout"));
      }
      co_return Fail(std::string("statement cancelled"));
    }
    c->mysql_ = m;
    ret = job->ret;
    ok = true;
  } else {
    c->connecting_ = true;
    ok = co_await c->drive(
        [&] {
          return mysql_real_connect_start(
              &ret, m, host, dsn.user.c_str(), dsn.password.c_str(), db, port, socket, flags);
        },
        [&](int s) { return mysql_real_connect_cont(&ret, m, s); });
    c->connecting_ = false;
  }
  if (!ok) {
    co_return Fail(c->interrupted());
  }
  if (ret == nullptr) {
    c->broken_ = true;
    if (error_code_out != nullptr) {
      *error_code_out = mysql_errno(m);
    }
    co_return Fail(Unreachable(c->connError()));
  }

  if (!init_sql.empty()) {
    int err = 0;
    ok = co_await c->drive(
        [&] { return mysql_real_query_start(&err, m, init_sql.data(), init_sql.size()); },
        [&](int s) { return mysql_real_query_cont(&err, m, s); });
    if (!ok) {
      co_return Fail(c->interrupted());
    }
    if (err != 0) {
      c->broken_ = true;
      if (error_code_out != nullptr) {
        *error_code_out = mysql_errno(m);
      }
      co_return Fail(c->connError().Wrap("session settings"));
    }
  }
  c->detach();
  co_return c;
}

bool Conn::Alive() const noexcept {
  if (mysql_ == nullptr || broken_) {
    return false;
  }
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) {
    return false;
  }
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::uint64_t Conn::ThreadID() const noexcept {
  return mysql_ == nullptr ? 0 : mysql_thread_id(mysql_);
}

asio::awaitable<Result<Rows>> Conn::Query(std::string_view sql, const std::vector<Param>& params) {
  auto r = co_await run(sql, params, Kind::Rows);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::move(r->rows);
}

asio::awaitable<Result<ExecResult>> Conn::Exec(std::string_view sql,
                                               const std::vector<Param>& params) {
  auto r = co_await run(sql, params, Kind::Exec);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return r->exec;
}

asio::awaitable<Result<void>> Conn::Ping() {
  struct Detach {
    Conn* c;
    ~Detach() { c->detach(); }
  } guard{this};
  cancelled_ = timed_out_ = failed_before_run_ = false;
  int err = 0;
  bool ok = co_await drive([&] { return mysql_ping_start(&err, mysql_); },
                           [&](int s) { return mysql_ping_cont(&err, mysql_, s); });
  if (!ok) {
    co_return Fail(interrupted());
  }
  if (err != 0) {
    broken_ = true;
    co_return Fail(connError());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Conn::Outcome>> Conn::run(std::string_view sql,
                                                 const std::vector<Param>& params,
                                                 Kind kind) {
  struct Detach {
    Conn* c;
    ~Detach() { c->detach(); }
  } guard{this};
  cancelled_ = timed_out_ = failed_before_run_ = false;
  if (broken_ || mysql_ == nullptr) {
    co_return Fail("connection is broken");
  }
  // Without arguments the text protocol does in one round trip what a prepared statement needs
  // two for, and accepts statements the binary protocol cannot prepare.
  if (params.empty()) {
    co_return co_await runText(sql, kind);
  }
  co_return co_await runPrepared(sql, params, kind);
}

namespace {

void ReadTextResult(MYSQL_RES* res, Rows& out) {
  unsigned int n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> columns;
  columns.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  rows.reserve(static_cast<std::size_t>(mysql_num_rows(res)));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& r = rows.emplace_back();
    r.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        r.emplace_back(std::nullopt);
      } else {
        r.emplace_back(std::in_place, row[i], lengths[i]);
      }
    }
  }
  out = Rows(std::move(columns), std::move(rows));
}

}  // namespace

asio::awaitable<Result<Conn::Outcome>> Conn::runText(std::string_view sql, Kind kind) {
  MYSQL* m = mysql_;
  int err = 0;
  bool ok = co_await drive([&] { return mysql_real_query_start(&err, m, sql.data(), sql.size()); },
                           [&](int s) { return mysql_real_query_cont(&err, m, s); });
  if (!ok) {
    co_return Fail(interrupted());
  }
  if (err != 0) {
    co_return Fail(connError());
  }
  Outcome out;
  bool first = true;
  for (;;) {
    if (mysql_field_count(m) > 0) {
      MYSQL_RES* res = nullptr;
      ok = co_await drive([&] { return mysql_store_result_start(&res, m); },
                          [&](int s) { return mysql_store_result_cont(&res, m, s); });
      if (!ok) {
        co_return Fail(interrupted());
      }
      if (res == nullptr) {
        co_return Fail(connError());
      }
      if (first && kind == Kind::Rows) {
        ReadTextResult(res, out.rows);
      }
      mysql_free_result(res);
    } else if (first) {
      out.exec.last_insert_id = mysql_insert_id(m);
      out.exec.affected_rows = mysql_affected_rows(m);
    }
    first = false;
    if (mysql_more_results(m) == 0) {
      break;
    }
    // A procedure's trailing results must be read before the connection takes the next command.
    int next = 0;
    ok = co_await drive([&] { return mysql_next_result_start(&next, m); },
                        [&](int s) { return mysql_next_result_cont(&next, m, s); });
    if (!ok) {
      co_return Fail(interrupted());
    }
    if (next > 0) {
      co_return Fail(connError());
    }
    if (next < 0) {
      break;
    }
  }
  co_return out;
}

asio::awaitable<bool> Conn::evictOne() {
  auto oldest = std::min_element(stmts_.begin(), stmts_.end(), [](const auto& a, const auto& b) {
    return a.second->seq < b.second->seq;
  });
  if (oldest == stmts_.end()) {
    co_return true;
  }
  MYSQL_STMT* h = oldest->second->h;
  my_bool ret = 0;
  bool ok = co_await drive([&] { return mysql_stmt_close_start(&ret, h); },
                           [&](int s) { return mysql_stmt_close_cont(&ret, h, s); });
  if (!ok) {
    // Still listed, so closeHard frees it with the connection.
    co_return false;
  }
  stmts_.erase(oldest);
  co_return true;
}

asio::awaitable<Result<Conn::Stmt*>> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) {
    it->second->seq = ++stmt_seq_;
    co_return it->second.get();
  }
  if (stmts_.size() >= kMaxCachedStatements) {
    bool evicted = co_await evictOne();
    if (!evicted) {
      co_return Fail(interrupted());
    }
  }
  MYSQL_STMT* h = mysql_stmt_init(mysql_);
  if (h == nullptr) {
    co_return Fail(connError());
  }
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(h, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  // Listed before preparing, so an interrupted prepare is still freed with the connection.
  auto [it, inserted] = stmts_.emplace(std::move(key), std::make_unique<Stmt>());
  it->second->h = h;
  it->second->seq = ++stmt_seq_;
  int rc = 0;
  bool ok = co_await drive([&] { return mysql_stmt_prepare_start(&rc, h, sql.data(), sql.size()); },
                           [&](int s) { return mysql_stmt_prepare_cont(&rc, h, s); });
  if (!ok) {
    co_return Fail(interrupted());
  }
  if (rc != 0) {
    Error e = stmtError(h);
    // Nothing ran yet: a caller may try again on another connection.
    failed_before_run_ = true;
    if (!broken_) {
      mysql_stmt_close(h);  // never prepared on the server: nothing to send
      stmts_.erase(it);
    }
    co_return Fail(std::move(e));
  }
  co_return it->second.get();
}

asio::awaitable<Result<Conn::Outcome>> Conn::runPrepared(std::string_view sql,
                                                         const std::vector<Param>& params,
                                                         Kind kind) {
  auto prepared = co_await prepare(sql);
  if (!prepared) {
    co_return std::unexpected(prepared.error());
  }
  MYSQL_STMT* h = (*prepared)->h;

  unsigned long expected = mysql_stmt_param_count(h);
  if (expected != params.size()) {
    co_return Fail(fmt::format("sql: expected {} arguments, got {}", expected, params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const Param& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* v = std::get_if<std::int64_t>(&p)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(v);
    } else if (const auto* u = std::get_if<std::uint64_t>(&p)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&p)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else {
      const auto& s = std::get<std::string>(p);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(h, binds.data()) != 0) {
    co_return Fail(stmtError(h));
  }

  int rc = 0;
  bool ok = co_await drive([&] { return mysql_stmt_execute_start(&rc, h); },
                           [&](int s) { return mysql_stmt_execute_cont(&rc, h, s); });
  if (!ok) {
    co_return Fail(interrupted());
  }
  if (rc != 0) {
    co_return Fail(stmtError(h));
  }

  Outcome out;
  bool first = true;
  for (;;) {
    if (mysql_stmt_field_count(h) > 0) {
      ok = co_await drive([&] { return mysql_stmt_store_result_start(&rc, h); },
                          [&](int s) { return mysql_stmt_store_result_cont(&rc, h, s); });
      if (!ok) {
        co_return Fail(interrupted());
      }
      if (rc != 0) {
        co_return Fail(stmtError(h));
      }
      if (first && kind == Kind::Rows) {
        auto rows = readRows(h);
        if (!rows) {
          mysql_stmt_free_result(h);
          co_return std::unexpected(rows.error());
        }
        out.rows = std::move(*rows);
      }
      // The rows are buffered here already: freeing them touches no socket.
      mysql_stmt_free_result(h);
    } else if (first) {
      out.exec.last_insert_id = mysql_stmt_insert_id(h);
      out.exec.affected_rows = mysql_stmt_affected_rows(h);
    }
    first = false;
    if (mysql_stmt_more_results(h) == 0) {
      break;
    }
    ok = co_await drive([&] { return mysql_stmt_next_result_start(&rc, h); },
                        [&](int s) { return mysql_stmt_next_result_cont(&rc, h, s); });
    if (!ok) {
      co_return Fail(interrupted());
    }
    if (rc > 0) {
      co_return Fail(stmtError(h));
    }
    if (rc < 0) {
      break;
    }
  }
  co_return out;
}

Result<Rows> Conn::readRows(MYSQL_STMT* h) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(h);
  if (meta == nullptr) {
    return Fail(stmtError(h));
  }
  struct FreeMeta {
    MYSQL_RES* r;
    ~FreeMeta() { mysql_free_result(r); }
  } free_meta{meta};

  unsigned int n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> columns;
  columns.reserve(n);
  // Every column is read as text; the buffer fits the longest value seen while storing, and a
  // longer one (when the length was not known ahead) is fetched again in full.
  constexpr unsigned long kMinBuffer = 64;
  std::vector<std::vector<char>> buffers(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  std::vector<my_bool> errors(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned int i = 0; i < n; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
    buffers[i].resize(std::max<unsigned long>(fields[i].max_length, kMinBuffer) + 1);
    MYSQL_BIND& b = binds[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[i].data();
    b.buffer_length = buffers[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  if (n > 0 && mysql_stmt_bind_result(h, binds.data()) != 0) {
    return Fail(stmtError(h));
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(h)));
  for (;;) {
    int r = mysql_stmt_fetch(h);
    if (r == MYSQL_NO_DATA) {
      break;
    }
    if (r == 1) {
      return Fail(stmtError(h));
    }
    auto& row = rows.emplace_back();
    row.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      if (nulls[i] != 0) {
        row.emplace_back(std::nullopt);
      } else if (lengths[i] <= binds[i].buffer_length) {
        row.emplace_back(std::in_place, buffers[i].data(), lengths[i]);
      } else {
        std::string full(lengths[i], '\0');
        unsigned long got = 0;
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = full.size();
        b.length = &got;
        if (mysql_stmt_fetch_column(h, &b, i, 0) != 0) {
          return Fail(stmtError(h));
        }
        full.resize(std::min<unsigned long>(got, full.size()));
        row.emplace_back(std::move(full));
      }
    }
  }
  return Rows(std::move(columns), std::move(rows));
}

}  // namespace tessary::store::detail

#pragma once

// One MariaDB/MySQL connection driven through Connector/C's non-blocking API from a coroutine.
// Internal to the store: the pool in db.cpp owns these.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.hpp"
#include "store/db.hpp"
#include "store/dsn.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace tessary::store::detail {

/// Read and write timeouts used when the DSN names none, so a hung server cannot block forever.
inline constexpr std::chrono::seconds kDefaultIOTimeout{30};
/// Connect timeout used when the DSN names none.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
/// Prepared statements kept per connection; beyond it the oldest is closed.
inline constexpr std::size_t kMaxCachedStatements = 256;

/// One connection. Used by one coroutine at a time, which may run on any thread of any io_context:
/// the socket is watched through a descriptor made for the running operation's io_context and
/// released when the operation ends, so nothing ties an idle connection to an executor.
/// Any failure that leaves the protocol state unknown marks the connection broken; the owner then
/// destroys it instead of reusing it.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Connects and runs `init_sql` (session settings) when not empty. Names are looked up off the
  /// I/O thread within the connect timeout; when the client library must look the name up itself
  /// (a verified TLS certificate needs it), its connect call runs on `blocking` if given.
  /// A connection that cannot be made is an Unavailable error (a wrong statement in `init_sql`
  /// excepted); `busy`, when given, says whether the server refused it as too busy for now (its
  /// connection limits, or a handshake it broke off), so another attempt soon may succeed.
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Connect(
      const DSN& dsn,
      std::string init_sql,
      boost::asio::thread_pool* blocking = nullptr,
      bool* busy = nullptr);

  [[nodiscard]] boost::asio::awaitable<Result<Rows>> Query(std::string_view sql,
                                                           const std::vector<Param>& params);
  [[nodiscard]] boost::asio::awaitable<Result<ExecResult>> Exec(std::string_view sql,
                                                                const std::vector<Param>& params);
  [[nodiscard]] boost::asio::awaitable<Result<void>> Ping();

  /// The protocol state is unknown or the server is gone: never reuse.
  [[nodiscard]] bool Broken() const noexcept { return broken_; }
  /// The last operation stopped because the awaiting coroutine was cancelled.
  [[nodiscard]] bool Cancelled() const noexcept { return cancelled_; }
  /// The last failure happened before the statement could have run (while preparing it), so
  /// running it on another connection is safe.
  [[nodiscard]] bool FailedBeforeRun() const noexcept { return failed_before_run_; }
  /// Cheap check of an idle connection: false when the server closed it or sent something
  /// unasked (a kill notice), which means it is unusable.
  [[nodiscard]] bool Alive() const noexcept;
  /// The server's id for this connection (what KILL takes).
  [[nodiscard]] std::uint64_t ThreadID() const noexcept;
  [[nodiscard]] std::size_t CachedStatements() const noexcept { return stmts_.size(); }

 private:
  struct IO;
  struct Stmt;
  enum class Kind { Rows, Exec };
  struct Outcome {
    Rows rows;
    ExecResult exec;
  };

  Conn();
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> connectAny(
      const DSN& dsn,
      const std::string& init_sql,
      boost::asio::thread_pool* blocking,
      unsigned int* error_code);
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> connectTo(
      const DSN& dsn,
      std::string host,
      const std::string& init_sql,
      unsigned int* error_code,
      boost::asio::thread_pool* blocking);
  [[nodiscard]] boost::asio::awaitable<Result<Outcome>> run(std::string_view sql,
                                                            const std::vector<Param>& params,
                                                            Kind kind);
  [[nodiscard]] boost::asio::awaitable<Result<Outcome>> runText(std::string_view sql, Kind kind);
  [[nodiscard]] boost::asio::awaitable<Result<Outcome>> runPrepared(
      std::string_view sql, const std::vector<Param>& params, Kind kind);
  [[nodiscard]] boost::asio::awaitable<Result<Stmt*>> prepare(std::string_view sql);
  [[nodiscard]] boost::asio::awaitable<bool> evictOne();
  [[nodiscard]] Result<Rows> readRows(st_mysql_stmt* stmt);
  [[nodiscard]] boost::asio::awaitable<int> wait(int status);
  [[nodiscard]] Error fail(Error e);
  [[nodiscard]] Error connError();
  [[nodiscard]] Error stmtError(st_mysql_stmt* stmt);
  [[nodiscard]] Error interrupted();
  void detach() noexcept;
  void closeHard() noexcept;

  template <class Start, class Cont>
  boost::asio::awaitable<bool> drive(Start start, Cont cont);

  st_mysql* mysql_ = nullptr;
  std::unique_ptr<IO> io_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> stmts_;
  std::uint64_t stmt_seq_ = 0;
  bool broken_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool self_ready_ = false;
  bool failed_before_run_ = false;
  bool connecting_ = false;
};

}  // namespace tessary::store::detail

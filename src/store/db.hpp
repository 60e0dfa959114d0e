#pragma once

// The SQL layer shared by every data service: a pooled, non-blocking MariaDB/MySQL handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "metrics/server_metrics.hpp"

namespace tessary::log {
class Logger;
}

namespace tessary::store {

namespace asio = boost::asio;

/// A value bound to one "?" placeholder.
using Param = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string>;

/// A result set read as text cells by column label. NULL cells are absent.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  [[nodiscard]] std::size_t Size() const noexcept { return rows_.size(); }
  [[nodiscard]] bool Empty() const noexcept { return rows_.empty(); }
  [[nodiscard]] const std::vector<std::string>& Columns() const noexcept { return columns_; }

  /// Index of the first column with this label, or nullopt.
  [[nodiscard]] std::optional<std::size_t> Column(std::string_view label) const noexcept;
  /// The cell of row `row` under `label`; nullptr for NULL or an unknown label.
  [[nodiscard]] const std::string* Cell(std::size_t row, std::string_view label) const noexcept;

  // Typed reads of a cell; NULL or an unknown label gives the empty value, text that is not a
  // number gives 0.
  [[nodiscard]] std::string String(std::size_t row, std::string_view label) const;
  /// String's value, moved out of the rows rather than copied (a record filled from a query
  /// reads each text once): the cell reads as NULL afterwards.
  [[nodiscard]] std::string Take(std::size_t row, std::string_view label) noexcept;
  [[nodiscard]] std::int64_t Int64(std::size_t row, std::string_view label) const noexcept;
  [[nodiscard]] std::optional<std::int64_t> OptInt64(std::size_t row,
                                                     std::string_view label) const noexcept;
  [[nodiscard]] double Double(std::size_t row, std::string_view label) const noexcept;

 private:
  // The column of row `row`'s cell under `label` when that cell holds a value (not NULL).
  [[nodiscard]] std::optional<std::size_t> filled(std::size_t row,
                                                  std::string_view label) const noexcept;

  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
};

/// Outcome of a statement that returns no rows.
struct ExecResult {
  std::uint64_t last_insert_id = 0;
  std::uint64_t affected_rows = 0;
};

/// How long a statement waits for a connection unless told otherwise (DB_POOL_TIMEOUT).
inline constexpr std::chrono::milliseconds kDefaultPoolTimeout{5000};

/// Pool settings (DB_MAX_OPEN_CONNS, DB_MAX_IDLE_CONNS, DB_POOL_TIMEOUT) and where the
/// diagnostics go.
struct PoolOptions {
  std::size_t max_open = 0;  ///< 0: no limit; at the limit statements wait their turn
  std::size_t max_idle = 2;  ///< idle connections kept for reuse
  /// How long a statement may wait for a connection: its turn at the open limit, and new
  /// attempts while the server refuses connections as too busy (its max_connections). Past it
  /// the statement fails with an Unavailable error. 0: as long as its caller waits.
  std::chrono::milliseconds wait_timeout = kDefaultPoolTimeout;
  /// Receives the SQL layer's plain-text lines (failed and slow statements); none when null.
  log::Logger* diagnostics = nullptr;
  /// Waits, cancelled, killed and failed statements; the default counts nothing.
  metrics::PoolMetrics metrics;
};

/// Connections per event loop in the default open limit. A loop busy with pages spends about
/// 0.35 ms of CPU on each, and each of a page's few queries holds a connection for one round
/// trip (about 0.1 ms), so the loop keeps about one connection in use on average; four leave room
/// for a page's lookups that run side by side and for the bursts between. More would only queue
/// the same statements inside MariaDB instead of here.
inline constexpr std::size_t kDefaultConnsPerLoop = 4;

/// The open limit when none is set: kDefaultConnsPerLoop per event loop, at least 8 (one page's
/// lookups at once, with room) and at most 64, well below MariaDB's default max_connections (151)
/// that the shop's PHP workers share, and past the point where more sessions at once make its
/// statements faster.
[[nodiscard]] constexpr std::size_t DefaultMaxOpen(std::size_t loops) noexcept {
  const std::size_t n = loops * kDefaultConnsPerLoop;
  return n < 8 ? 8 : n > 64 ? 64 : n;
}

/// A snapshot of a pool's connection counts.
struct PoolStats {
  std::size_t open = 0;     ///< connections open or being opened
  std::size_t idle = 0;     ///< of those, idle in the pool
  std::size_t waiting = 0;  ///< statements waiting for a connection (max_open reached)
};

/// A database handle: a pool of connections opened on demand, reused, and replaced when broken.
/// Shared by all requests; safe for concurrent use. Statements use "?" placeholders bound through
/// prepared statements cached per connection.
///
/// Idle connections are kept per event loop (the io_context of the calling coroutine's
/// executor): a loop takes and returns its own without a lock. The limits hold for the whole
/// handle; a loop with none idle borrows one kept by another loop before it opens a new one, and
/// at the open limit statements wait in one queue in arrival order, whatever loop frees a slot.
/// A wait lasts at most the pool's wait timeout, and so do new attempts after the server refused
/// a connection as too busy (1040 and the like, or a broken-off handshake, each after a short
/// pause). Failures that say the database is out of reach, busy or gone (no connection, a lost
/// one, the wait timeout, a closed handle) are Unavailable errors (Error::IsUnavailable); those
/// of the statement itself are not.
///
/// Every wait honours the calling coroutine's cancellation. A statement cancelled while it runs
/// is stopped on the server too (KILL QUERY over a connection of its own, within a few seconds);
/// its connection is dropped, and its slot counts as taken until the kill is done.
class DB {
 public:
  struct Impl;
  explicit DB(std::shared_ptr<Impl> impl);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  /// Runs a statement that returns rows.
  [[nodiscard]] asio::awaitable<Result<Rows>> Query(std::string_view sql,
                                                    std::vector<Param> params = {});
  /// Runs a statement that returns no rows.
  [[nodiscard]] asio::awaitable<Result<ExecResult>> Exec(std::string_view sql,
                                                         std::vector<Param> params = {});
  /// Takes a pooled connection (or opens one) and sends the protocol's ping.
  [[nodiscard]] asio::awaitable<Result<void>> Ping();
  /// Closes every idle connection and refuses further statements.
  [[nodiscard]] Result<void> Close();
  /// Current connection counts (for readiness and tests).
  [[nodiscard]] PoolStats Stats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

/// The application database: dialect "mysql" or "mariadb" (else "unsupported app db dialect"),
/// connected and pinged, with its feature_flags table brought in line.
[[nodiscard]] asio::awaitable<Result<std::shared_ptr<DB>>> Open(asio::any_io_executor executor,
                                                                std::string_view dialect,
                                                                std::string_view dsn,
                                                                PoolOptions options = {});
/// The PrestaShop database ("unsupported prestashop db dialect"); its connections run with
/// sql_mode='' unless the DSN sets sql_mode; its schema is never changed.
[[nodiscard]] asio::awaitable<Result<std::shared_ptr<DB>>> OpenPresta(
    asio::any_io_executor executor,
    std::string_view dialect,
    std::string_view dsn,
    PoolOptions options = {});

}  // namespace tessary::store

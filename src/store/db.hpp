#pragma once

// The SQL layer shared by every data service: a pooled, non-blocking MariaDB/MySQL handle.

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

/// Pool settings (DB_MAX_OPEN_CONNS, DB_MAX_IDLE_CONNS) and where the diagnostics go.
struct PoolOptions {
  std::size_t max_open = 0;  ///< 0: no limit; at the limit statements wait their turn
  std::size_t max_idle = 2;  ///< idle connections kept for reuse
  /// Receives the SQL layer's plain-text lines (failed and slow statements); none when null.
  log::Logger* diagnostics = nullptr;
  /// Waits, cancelled, killed and failed statements; the default counts nothing.
  metrics::PoolMetrics metrics;
};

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

/*
 * Opens handles through the "mariadb" driver and runs single statements on them from plain,
 * blocking test bodies. The coroutine wrappers do the asynchronous call, and the blocking
 * functions hand them to RunAsync, which drives each on a fresh event loop. A handle therefore
 * outlives the loop it was opened on and serves later calls from other loops. MustOpen and Scalar
 * throw on failure, while Query and Exec return the Result for the test to inspect.
 */
#pragma once

// Shared pieces of the store's database tests.

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "store/db.hpp"
#include "support/async.hpp"
#include "support/testdb.hpp"

namespace tessary::store::testing {

namespace asio = boost::asio;

// The schema tests rely on the choice made here: a handle from Open brings feature_flags in line
// with the model, one from OpenPresta leaves the database without new tables.
inline asio::awaitable<Result<std::shared_ptr<DB>>> OpenAsync(std::string dsn,
                                                              bool presta,
                                                              PoolOptions options) {
  auto ex = co_await asio::this_coro::executor;
  if (presta) {
    co_return co_await OpenPresta(ex, "mariadb", dsn, options);
  }
  co_return co_await Open(ex, "mariadb", dsn, options);
}

/// Opens a handle or throws with the error's text.
inline std::shared_ptr<DB> MustOpen(const std::string& dsn,
                                    bool presta = true,
                                    PoolOptions options = {}) {
  auto db = testsupport::RunAsync(OpenAsync(dsn, presta, options));
  if (!db) {
    throw std::runtime_error("open " + dsn + ": " + db.error().Message());
  }
  return *db;
}

// Parameters are taken by value so the coroutine frame owns them; the body starts only once a loop
// runs it.
inline asio::awaitable<Result<Rows>> QueryAsync(std::shared_ptr<DB> db,
                                                std::string sql,
                                                std::vector<Param> params) {
  co_return co_await db->Query(sql, std::move(params));
}

inline asio::awaitable<Result<ExecResult>> ExecAsync(std::shared_ptr<DB> db,
                                                     std::string sql,
                                                     std::vector<Param> params) {
  co_return co_await db->Exec(sql, std::move(params));
}

inline Result<Rows> Query(const std::shared_ptr<DB>& db,
                          std::string sql,
                          std::vector<Param> params = {}) {
  return testsupport::RunAsync(QueryAsync(db, std::move(sql), std::move(params)));
}

inline Result<ExecResult> Exec(const std::shared_ptr<DB>& db,
                               std::string sql,
                               std::vector<Param> params = {}) {
  return testsupport::RunAsync(ExecAsync(db, std::move(sql), std::move(params)));
}

/// The first cell of a one-row result, or throws.
inline std::string Scalar(const std::shared_ptr<DB>& db,
                          std::string sql,
                          std::vector<Param> params = {}) {
  // The text is copied, not moved, because both error messages below still need it.
  auto rows = Query(db, sql, std::move(params));
  if (!rows) {
    throw std::runtime_error(sql + ": " + rows.error().Message());
  }
  if (rows->Empty() || rows->Columns().empty()) {
    throw std::runtime_error(sql + ": no row");
  }
  return rows->String(0, rows->Columns()[0]);
}

}  // namespace tessary::store::testing

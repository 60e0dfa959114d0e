#pragma once

// A store::DB over a test database, with a way to run the awaitables of the services on it from a
// plain test body.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "prestashop/fixture.hpp"
#include "store/db.hpp"
#include "support/testdb.hpp"

namespace tessary::prestashop {

/// Owns an io_context and a PrestaShop database handle opened on it. Single-threaded: Run() drives
/// the context on the calling thread until the given awaitable finishes.
class LiveDB {
 public:
  explicit LiveDB(const testsupport::TestDatabase& db) : LiveDB(db.unix_dsn) {}
  explicit LiveDB(std::string dsn) {
    Result<std::shared_ptr<store::DB>> opened =
        Run(store::OpenPresta(ctx_.get_executor(), "mariadb", std::move(dsn)));
    if (!opened) {
      throw std::runtime_error("open test database: " + opened.error().Message());
    }
    db_ = std::move(*opened);
  }
  ~LiveDB() {
    if (db_) {
      (void)db_->Close();
      db_.reset();  // the pool goes before the io_context it was bound to
    }
  }
  LiveDB(const LiveDB&) = delete;
  LiveDB& operator=(const LiveDB&) = delete;

  [[nodiscard]] const std::shared_ptr<store::DB>& db() const noexcept { return db_; }

  /// Runs `a` to completion; returns its value or rethrows its exception.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(
        ctx_, std::move(a), [&out, &failure, &done](std::exception_ptr e, T value) {
          failure = e;
          if (!e) {
            out.emplace(std::move(value));
          }
          done = true;
        });
    ctx_.restart();
    while (!done && ctx_.run_one() > 0) {
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (!done) {
      throw std::runtime_error("awaitable did not finish");
    }
    return std::move(*out);
  }

 private:
  boost::asio::io_context ctx_;
  std::shared_ptr<store::DB> db_;
};

/// A fresh test database with the schema of `shape` (and the base shop unless `with_base` is
/// false), and a handle on it.
struct TestShop {
  TestShop(Shape shape,
           std::string_view hint,
           std::string_view prefix = "ps_",
           bool with_base = true)
      : db(CreateAndFill(hint, shape, prefix, with_base)), live(db) {}

  /// Runs statements in the database ("%s" is not replaced).
  void Exec(std::string_view sql) const { testsupport::ExecSQL(db, sql); }

  testsupport::TestDatabase db;
  LiveDB live;

 private:
  static testsupport::TestDatabase CreateAndFill(std::string_view hint,
                                                 Shape shape,
                                                 std::string_view prefix,
                                                 bool with_base) {
    testsupport::TestDatabase db = testsupport::CreateDatabase(hint);
    CreateShop(db, shape, prefix, with_base);
    return db;
  }
};

}  // namespace tessary::prestashop

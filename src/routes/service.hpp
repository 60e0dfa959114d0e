#pragma once

// Loading the two route rules from the shop's configuration table at start.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "routes/route.hpp"

namespace tessary::store {
class DB;
}

namespace tessary::routes {

/// Reads and compiles the shop's product and category rules. Built once at start; const after.
class Service {
 public:
  /// `db` may be null: every rule then falls back to its default. `prefix` is the shop's table
  /// prefix ("ps_").
  Service(std::shared_ptr<store::DB> db, std::string prefix);

  /// The stored product rule (or the default) compiled. Database errors are returned unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const ProductRoute>>>
  LoadProductRoute() const;
  /// The stored category rule (or the default) compiled.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const CategoryRoute>>>
  LoadCategoryRoute() const;

  /// The configuration value under `key`, or `defaultRule` when there is no database, no row or
  /// only white space. With several rows (one per shop), the first the database returns wins.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> loadRouteRule(
      std::string key, std::string defaultRule) const;

 private:
  std::shared_ptr<store::DB> db_;
  std::string prefix_;
};

[[nodiscard]] Service NewService(std::shared_ptr<store::DB> db, std::string prefix);

}  // namespace tessary::routes

#pragma once

// How many items the visitor's cart holds, for the page header.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "store/db.hpp"

namespace tessary::cart {

namespace asio = boost::asio;

struct Summary {
  std::int64_t ID = 0;
  std::int64_t TotalItems = 0;  ///< units: the sum of the lines' quantities
};

/// Cart lookups. Built once at start, immutable and shared by every request; must outlive the
/// calls made on it.
class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::string prefix);

  /// The cart's item count; a cart without lines (or an unknown id) is `{id, 0}`, not an error.
  /// Database errors come back unchanged.
  [[nodiscard]] asio::awaitable<Result<Summary>> SummaryByID(std::int64_t id) const;

 private:
  std::shared_ptr<store::DB> db_;
  std::string prefix_;
  std::string by_id_;
};

[[nodiscard]] std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db,
                                                  std::string prefix);

}  // namespace tessary::cart

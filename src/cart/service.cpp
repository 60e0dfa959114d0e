/*
 * Sums the quantities of a cart's lines with one query, whose text the constructor builds once so
 * that a lookup only binds the id.
 */
#include "cart/service.hpp"

#include <utility>
#include <vector>

namespace tessary::cart {

Service::Service(std::shared_ptr<store::DB> db, std::string prefix)
    : db_(std::move(db)),
      prefix_(std::move(prefix)),
      by_id_("SELECT id_cart AS id, COALESCE(SUM(quantity), 0) AS total_items FROM " + prefix_ +
             "cart_product WHERE id_cart = ? GROUP BY id_cart") {}

std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db, std::string prefix) {
  return std::make_shared<Service>(std::move(db), std::move(prefix));
}

asio::awaitable<Result<Summary>> Service::SummaryByID(std::int64_t id) const {
  std::vector<store::Param> params{id};
  Result<store::Rows> rows = co_await db_->Query(by_id_, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  Summary summary;
  summary.ID = id;
  // GROUP BY yields no row for a cart without lines, so the requested id and the total of 0 stay.
  if (!rows->Empty()) {
    summary.ID = rows->Int64(0, "id");
    summary.TotalItems = rows->Int64(0, "total_items");
  }
  co_return summary;
}

}  // namespace tessary::cart

/*
 * Loads one customer profile by id through the shared database handle, using a query text built
 * once in the constructor.
 */
#include "customer/service.hpp"

#include <utility>
#include <vector>

namespace tessary::customer {

// `by_id_` reads the member `prefix_`, since the parameter has been moved from by then; `prefix_`
// must stay declared before `by_id_`.
Service::Service(std::shared_ptr<store::DB> db, std::string prefix)
    : db_(std::move(db)),
      prefix_(std::move(prefix)),
      by_id_(
          "SELECT id_customer AS id, firstname AS first_name, lastname AS last_name, email FROM " +
          prefix_ + "customer WHERE id_customer = ? LIMIT 1") {}

std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db, std::string prefix) {
  return std::make_shared<Service>(std::move(db), std::move(prefix));
}

asio::awaitable<Result<Profile>> Service::GetByID(std::int64_t id) const {
  std::vector<store::Param> params{id};
  Result<store::Rows> rows = co_await db_->Query(by_id_, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  // The row must be known to exist before the reads of row 0 below.
  if (rows->Empty()) {
    co_return Fail(Error::NotFound());
  }
  Profile profile;
  profile.ID = rows->Int64(0, "id");
  profile.FirstName = rows->String(0, "first_name");
  profile.LastName = rows->String(0, "last_name");
  profile.Email = rows->String(0, "email");
  co_return profile;
}

}  // namespace tessary::customer

#pragma once

// The logged-in customer's name for the page header, read from the PrestaShop database.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "store/db.hpp"

namespace tessary::customer {

namespace asio = boost::asio;

struct Profile {
  std::int64_t ID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
};

/// Customer lookups. Built once at start, immutable and shared by every request; must outlive
/// the calls made on it.
class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::string prefix);

  /// The customer row with this id, whatever its state (active, deleted, guest); the not-found
  /// error when there is none; database errors unchanged.
  [[nodiscard]] asio::awaitable<Result<Profile>> GetByID(std::int64_t id) const;

 private:
  std::shared_ptr<store::DB> db_;
  std::string prefix_;
  std::string by_id_;
};

[[nodiscard]] std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db,
                                                  std::string prefix);

}  // namespace tessary::customer

/*
 * Runs the customer service against a real shop database and checks how it separates a found
 * profile, a missing customer and a failed query. Each test creates its own shop, builds the
 * service with a table prefix and passes each lookup through the shop's live runner to obtain a
 * Result.
 */
#include "customer/service.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"

namespace tessary::customer {
namespace {

namespace ps = prestashop;

TEST(CustomerService, GetByID) {
  ps::TestShop shop(ps::Shape::k821, "customer");
  ps::Batch b(ps::Shape::k821);
  b.Add(
      ps::Customer{.id = 7, .firstname = "Jana", .lastname = "O'Hara", .email = "j@example.test"});
  // Inactive, guest and deleted accounts are still found: the cookie decides who is logged in.
  b.Add(ps::Customer{.id = 8,
                     .firstname = "Gus",
                     .lastname = "Guest",
                     .email = "g@example.test",
                     .active = false,
                     .is_guest = true,
                     .deleted = true});
  // The batch is written before the first lookup, which would otherwise find neither account.
  b.Apply(shop.db);
  auto svc = NewService(shop.live.db(), "ps_");

  const struct {
    std::int64_t id;
    const char* want;  // nullptr: not found
  } cases[] = {
      {7, "7 Jana O'Hara j@example.test"},
      {8, "8 Gus Guest g@example.test"},
      {0, nullptr},
      {9, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Result<Profile> got = shop.live.Run(svc->GetByID(c.id));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().IsNotFound());
      // Adding context to an error must keep its kind, or callers further up could no longer tell
      // a missing customer from a failure.
      EXPECT_TRUE(got.error().Wrap("load customer").IsNotFound());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(fmt::format("{} {} {} {}", got->ID, got->FirstName, got->LastName, got->Email),
                c.want);
    }
  }
}

TEST(CustomerService, DatabaseErrorIsNotNotFound) {
  ps::TestShop shop(ps::Shape::k1730, "customer_err", "shop_");
  auto svc = NewService(shop.live.db(), "ps_");  // wrong prefix: no such table
  Result<Profile> got = shop.live.Run(svc->GetByID(7));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().IsNotFound());
  // The message has to name the table that was queried, prefix included, so that a wrong prefix
  // can be recognised from the error alone.
  EXPECT_NE(got.error().Message().find("ps_customer"), std::string::npos) << got.error().Message();

  // The same table under its real prefix answers.
  auto right = NewService(shop.live.db(), "shop_");
  // Here the table exists but holds no customer 7, so the same lookup now ends in not found.
  Result<Profile> none = shop.live.Run(right->GetByID(7));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNotFound());
}

}  // namespace
}  // namespace tessary::customer

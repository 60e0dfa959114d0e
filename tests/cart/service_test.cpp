/*
 * Checks that a cart's item total is the sum of the quantities of its rows, and that a failed
 * query comes back as an error instead of an empty total. Each test builds its own shop database,
 * creates the service with the table prefix of that database and drives the returned awaitable to
 * its end through the shop's runner.
 */
#include "cart/service.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"

namespace tessary::cart {
namespace {

namespace ps = prestashop;

TEST(CartService, SummaryByID) {
  ps::TestShop shop(ps::Shape::k821, "cart");
  ps::Batch b(ps::Shape::k821);
  b.Add(ps::CartProduct{.id_cart = 5, .id_product = 12, .quantity = 2});
  b.Add(ps::CartProduct{.id_cart = 5, .id_product = 13, .quantity = 3});
  // The same product in another combination is another line.
  b.Add(ps::CartProduct{.id_cart = 6, .id_product = 12, .quantity = 1, .id_product_attribute = 1});
  b.Add(ps::CartProduct{.id_cart = 6, .id_product = 12, .quantity = 4, .id_product_attribute = 2});
  b.Add(ps::CartProduct{.id_cart = 8, .id_product = 12, .quantity = 0});
  b.Apply(shop.db);
  auto svc = NewService(shop.live.db(), "ps_");

  // Cart 5 totals 2 + 3 and cart 6 totals 1 + 4. Cart 8 has one row of quantity 0, while 7 and 0
  // have no rows: an unknown cart gives a total of 0, not an error.
  const struct {
    std::int64_t id;
    std::int64_t want_items;
  } cases[] = {{5, 5}, {6, 5}, {8, 0}, {7, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Result<Summary> got = shop.live.Run(svc->SummaryByID(c.id));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->TotalItems, c.want_items);
  }
}

TEST(CartService, DatabaseErrorComesBack) {
  ps::TestShop shop(ps::Shape::k821, "cart_err");
  shop.Exec("DROP TABLE ps_cart_product");
  auto svc = NewService(shop.live.db(), "ps_");
  Result<Summary> got = shop.live.Run(svc->SummaryByID(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().IsNotFound());
  EXPECT_NE(got.error().Message().find("ps_cart_product"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace tessary::cart

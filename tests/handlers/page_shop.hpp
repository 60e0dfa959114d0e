#pragma once

// The small shop the page tests render: two languages, three markets, a category tree below
// Home with the shop's own positions, a shirt, a disabled product, a sale of 100 products for
// paging, a customer and two carts.

#include "prestashop/fixture.hpp"
#include "support/testdb.hpp"

namespace tessary::pagetest {

/// English (1, "en") and Czech (2, "cs"); euro (1) and koruna (2).
/// Categories: Home (2) → Clothes (3, position 1) → Men (5), Women (4); Accessories (6, position
/// 0); Hidden (7, disabled); Sale (20, position 2) with 100 products (ids 100-199).
/// Products: Shirt (12, in Clothes, cover image 40), Recalled (13, disabled, in Clothes).
/// Markets: France (8, FR, euro), Czechia (9, CZ, koruna), Germany (10, DE, default currency).
/// Customer 7 Ada Lovelace; cart 9 with 5 items, cart 10 empty (no lines).
void AddPageShop(prestashop::Batch& batch);

/// A fresh 8.2.1-shaped shop database with the base shop and AddPageShop.
testsupport::TestDatabase CreatePageShop(std::string_view hint);

inline constexpr int kSaleProducts = 100;

}  // namespace tessary::pagetest

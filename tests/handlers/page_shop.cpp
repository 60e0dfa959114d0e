/*
 * Builds the small shop that the page tests render. CreatePageShop creates a database with the
 * base shop, has AddPageShop collect the extra rows in a batch, and applies that batch. The rows
 * refer to each other and to the base shop by fixed ids, and the tests expect these ids, names and
 * slugs in links and texts, so a change here also changes what they must expect.
 */
#include "handlers/page_shop.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tessary::pagetest {

namespace ps = prestashop;

void AddPageShop(ps::Batch& b) {
  b.Add(ps::Lang{.id = 2, .name = "Čeština", .iso_code = "cs", .language_code = "cs-cz"});
  b.Add(ps::Currency{.id = 2, .name = "Koruna", .iso_code = "CZK"});
  b.Add(ps::CurrencyLang{.id_currency = 2, .id_lang = 1, .name = "Koruna", .symbol = "Kč"});
  // Currency 1, language 1 and category 2 are referred to but not added in this function, so the
  // base shop has to supply them.
  b.Add(ps::CurrencyLang{.id_currency = 1, .id_lang = 2, .name = "Euro", .symbol = "€"});
  b.Add(ps::CurrencyLang{.id_currency = 2, .id_lang = 2, .name = "Koruna", .symbol = "Kč"});
  b.Add(ps::CategoryLang{.id_category = 2, .id_lang = 2, .name = "Domů", .link_rewrite = "domu"});
  struct Market {
    std::int64_t id;
    const char* code;
    std::int64_t currency;
    const char* en;
    const char* cs;
  };
  // Germany's currency 0 names no currency row; the tests expect its market link to carry the
  // default, currency 1 (10:DE:1).
  for (const Market& m : {Market{8, "FR", 1, "France", "Francie"},
                          Market{9, "CZ", 2, "Czechia", "Česko"},
                          Market{10, "DE", 0, "Germany", "Německo"}}) {
    b.Add(ps::Country{.id = m.id, .iso_code = m.code, .id_currency = m.currency});
    b.Add(ps::CountryLang{.id_country = m.id, .id_lang = 1, .name = m.en});
    b.Add(ps::CountryLang{.id_country = m.id, .id_lang = 2, .name = m.cs});
  }

  struct Cat {
    std::int64_t id, parent, position;
    bool active;
    const char *en, *en_slug, *cs, *cs_slug;
  };
  // Positions count among siblings: below category 2 they give Accessories, Clothes, Sale, and
  // below 3 Men, Women. Ordering by id would put Clothes and Women first, so the menu tests notice
  // if positions are ignored.
  for (const Cat& c : {Cat{3, 2, 1, true, "Clothes", "clothes", "Oblečení", "obleceni"},
                       Cat{4, 3, 1, true, "Women", "women", "Ženy", "zeny"},
                       Cat{5, 3, 0, true, "Men", "men", "Muži", "muzi"},
                       Cat{6, 2, 0, true, "Accessories", "accessories", "Doplňky", "doplnky"},
                       Cat{7, 2, 3, false, "Hidden", "hidden", "Skryté", "skryte"},
                       Cat{20, 2, 2, true, "Sale", "sale", "Výprodej", "vyprodej"}}) {
    b.Add(ps::Category{.id = c.id, .id_parent = c.parent, .active = c.active, .level_depth = 2});
    b.Add(ps::CategoryLang{.id_category = c.id,
                           .id_lang = 1,
                           .name = c.en,
                           .link_rewrite = c.en_slug,
                           .description = std::string("<p>All ") + c.en + "</p>"});
    b.Add(ps::CategoryLang{
        .id_category = c.id, .id_lang = 2, .name = c.cs, .link_rewrite = c.cs_slug});
    b.Add(ps::CategoryShop{.id_category = c.id, .position = c.position});
  }

  // The ean13 becomes part of the card link, as in /clothes/12-shirt-4006381333931.html.
  b.Add(ps::Product{.id = 12, .id_category_default = 3, .ean13 = "4006381333931", .price = 19.9});
  b.Add(ps::ProductLang{.id_product = 12,
                        .id_lang = 1,
                        .name = "Shirt",
                        .link_rewrite = "shirt",
                        .description = "<p>A long description</p>",
                        .description_short = "<p>Cotton shirt</p>"});
  b.Add(ps::ProductLang{.id_product = 12, .id_lang = 2, .name = "Košile", .link_rewrite = "kosile"});
  b.Add(ps::ProductShop{.id_product = 12, .price = 24.5, .id_category_default = 3});
  b.Add(ps::Image{.id = 40, .id_product = 12, .position = 1, .cover = 1});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 12, .position = 0});

  b.Add(ps::Product{.id = 13, .id_category_default = 3});
  b.Add(ps::ProductLang{
      .id_product = 13, .id_lang = 1, .name = "Recalled", .link_rewrite = "recalled"});
  // Only this shop row turns the product off. The tests expect it to have no card in category 3
  // and its page to go to the upstream shop.
  b.Add(ps::ProductShop{.id_product = 13, .active = false});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 13, .position = 1});

  // Ids run from 100 to 199 with matching positions. At the 48 cards a page the tests expect, this
  // gives pages of 48, 48 and 4.
  for (int i = 0; i < kSaleProducts; ++i) {
    const std::int64_t id = 100 + i;
    b.Add(ps::Product{.id = id, .id_category_default = 20});
    b.Add(ps::ProductLang{.id_product = id,
                          .id_lang = 1,
                          .name = fmt::format("Sale item {}", id),
                          .link_rewrite = fmt::format("sale-item-{}", id)});
    b.Add(ps::ProductShop{.id_product = id, .price = 1});
    b.Add(ps::CategoryProduct{.id_category = 20, .id_product = id, .position = i});
  }

  b.Add(ps::Customer{.id = 7, .firstname = "Ada", .lastname = "Lovelace", .email = "ada@x.test"});
  // Quantities add up to 2 + 3 = 5, the item count the tests look for; counting lines would give
  // 2. Cart 10 is empty because it gets no line.
  b.Add(ps::CartProduct{.id_cart = 9, .id_product = 12, .quantity = 2});
  b.Add(ps::CartProduct{.id_cart = 9, .id_product = 100, .quantity = 3});
}

testsupport::TestDatabase CreatePageShop(std::string_view hint) {
  testsupport::TestDatabase db = testsupport::CreateDatabase(hint);
  ps::CreateShop(db, ps::Shape::k821);
  // The batch has the same shape as the database, and nothing it collects reaches the tables until
  // Apply.
  ps::Batch b(ps::Shape::k821);
  AddPageShop(b);
  b.Apply(db);
  return db;
}

}  // namespace tessary::pagetest

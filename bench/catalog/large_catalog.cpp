/*
 * Writes the SQL that creates a number table and fills a shop of a given shape; it only builds
 * text, and the caller executes it. Nearly all rows come from INSERT ... SELECT statements over
 * bench_numbers or over tables filled a moment earlier, so the server does the multiplying and the
 * script stays short. That makes the order binding: the number table and an empty schema must
 * exist first, and languages, categories and products must precede the statements that join them.
 * Values are computed from row numbers, not drawn at random, so a shape gives the same ids, slugs
 * and prices each time.
 */
#include "large_catalog.hpp"

#include <fmt/format.h>

#include "prestashop/fixture.hpp"

namespace tessary::bench {

namespace ps = prestashop;

// Joins the ten digits with themselves five times, one copy per decimal place, and adds 1 to get 1
// to 100,000. With a.d = 4, b.d = 3 and the rest 0, the row is 1 + 4 + 30 = 35.
std::string NumbersSQL() {
  return "CREATE TABLE bench_digits (d INT NOT NULL);\n"
         "INSERT INTO bench_digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);\n"
         "CREATE TABLE bench_numbers (n INT NOT NULL PRIMARY KEY);\n"
         "INSERT INTO bench_numbers SELECT 1 + a.d + 10 * b.d + 100 * c.d + 1000 * d.d + "
         "10000 * e.d FROM bench_digits a, bench_digits b, bench_digits c, bench_digits d, "
         "bench_digits e;\n";
}

std::string LargeCatalogSQL(const LargeCatalog& s, const std::string& prefix) {
  // Raw statements write %s where the table prefix belongs. fmt::format replaces only braces, so
  // the marks pass through it untouched to the batch.
  ps::Batch b(ps::Shape::k821, prefix);
  ps::AddBaseShop(b);

  // Row l - 1 describes language l, so French is language 2. The array ends at five, which is why
  // a shape may not ask for more.
  static constexpr const char* kLangs[5][4] = {
      {"en", "English", "en-us", ""},
      {"fr", "Français", "fr-fr", ""},
      {"de", "Deutsch", "de-de", ""},
      {"es", "Español", "es-es", ""},
      {"it", "Italiano", "it-it", ""},
  };
  // Starts at 2 because the base shop already brings language 1.
  for (std::int64_t l = 2; l <= s.languages; ++l) {
    b.Add(ps::Lang{.id = l,
                   .name = kLangs[l - 1][1],
                   .iso_code = kLangs[l - 1][0],
                   .language_code = kLangs[l - 1][2]});
  }
  // The ids are relied on twice below: ELT picks the symbol by id_currency, and the countries
  // refer to 2 and 3.
  b.Add(ps::Currency{.id = 2, .name = "Czech koruna", .iso_code = "CZK"});
  b.Add(ps::Currency{.id = 3, .name = "US dollar", .iso_code = "USD"});
  // Symbols of the three currencies in every language (the base shop has the euro in English).
  b.Raw(fmt::format(
      "INSERT INTO %scurrency_lang (id_currency, id_lang, name, symbol) "
      "SELECT c.id_currency, l.id_lang, c.name, ELT(c.id_currency, '€', 'Kč', '$') "
      "FROM %scurrency c JOIN %slang l WHERE NOT (c.id_currency = 1 AND l.id_lang = 1)"));

  // The position sets the id, so CZ, sixth in the list, becomes country 6. Reordering the list
  // would renumber the countries.
  static constexpr const char* kCountries[30] = {
      "AT", "BE", "BG", "CH", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "FR", "GB", "GR", "HR",
      "HU", "IE", "IT", "LT", "LU", "LV", "MT", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK"};
  for (std::int64_t c = 1; c <= s.countries; ++c) {
    const std::string iso = kCountries[c - 1];
    // CZ gets currency 2, CH and GB get 3, and the remaining countries get 0.
    b.Add(ps::Country{.id = c,
                      .iso_code = iso,
                      .id_currency = iso == "CZ" ? 2 : (iso == "CH" || iso == "GB" ? 3 : 0)});
  }
  b.Raw(
      "INSERT INTO %scountry_lang (id_country, id_lang, name) "
      "SELECT c.id_country, l.id_lang, CONCAT('Country ', c.iso_code, ' ', l.iso_code) "
      "FROM %scountry c JOIN %slang l");

  // Categories: index n = 0.. in level order; a level's categories are spread over the level
  // above in turn.
  const std::int64_t l1 = s.levels[0];
  // Running totals that mark where each level ends: 5, 30 and 180 with the default shape. Index i
  // belongs to the first level whose total exceeds it.
  const std::int64_t l2 = l1 + s.levels[1];
  const std::int64_t l3 = l2 + s.levels[2];
  const std::int64_t first = LargeCatalog::kFirstCategory;
  // The parent is the first id of the level above plus the offset within the own level, modulo
  // that level's size. With the default shape, i = 7 is category 10 in the second level, and its
  // parent is 3 + MOD(7 - 5, 5) = 5. Index 180 opens the last level as category 183 under 3 + 30 +
  // 0 = 33.
  b.Raw(fmt::format(
      "INSERT INTO %scategory (id_category, id_parent, level_depth, active, date_add, date_upd, "
      "position) "
      "SELECT {first} + i, "
      "CASE WHEN i < {l1} THEN 2 "
      "WHEN i < {l2} THEN {first} + MOD(i - {l1}, {s1}) "
      "WHEN i < {l3} THEN {first} + {l1} + MOD(i - {l2}, {s2}) "
      "ELSE {first} + {l2} + MOD(i - {l3}, {s3}) END, "
      "CASE WHEN i < {l1} THEN 2 WHEN i < {l2} THEN 3 WHEN i < {l3} THEN 4 ELSE 5 END, "
      "1, NOW(), NOW(), MOD(i * 7, 31) "
      "FROM (SELECT n - 1 AS i FROM bench_numbers WHERE n <= {total}) x",
      fmt::arg("first", first),
      fmt::arg("l1", l1),
      fmt::arg("l2", l2),
      fmt::arg("l3", l3),
      fmt::arg("s1", s.levels[0]),
      fmt::arg("s2", s.levels[1]),
      fmt::arg("s3", s.levels[2]),
      fmt::arg("total", s.categories())));
  // The join has no condition between the tables, so each category gets one row per language. The
  // slug made here, such as category-10-fr, is the form the benchmarks look up.
  b.Raw(fmt::format(
      "INSERT INTO %scategory_lang (id_category, id_shop, id_lang, name, description, "
      "link_rewrite) "
      "SELECT c.id_category, 1, l.id_lang, CONCAT('Category ', c.id_category, ' ', l.iso_code), "
      "CONCAT('<p>About category ', c.id_category, '</p>'), "
      "CONCAT('category-', c.id_category, '-', l.iso_code) "
      "FROM %scategory c JOIN %slang l WHERE c.id_category >= {}",
      first));
  // Root and Home of the base shop are named in English only.
  b.Raw(
      "INSERT INTO %scategory_lang (id_category, id_shop, id_lang, name, link_rewrite) "
      "SELECT c.id_category, 1, l.id_lang, IF(c.id_category = 1, 'Root', 'Home'), "
      "IF(c.id_category = 1, 'root', 'home') "
      "FROM %scategory c JOIN %slang l WHERE c.id_category IN (1, 2) AND l.id_lang > 1");
  b.Raw(
      fmt::format("INSERT INTO %scategory_shop (id_category, id_shop, position) "
                  "SELECT id_category, 1, position FROM %scategory WHERE id_category >= {}",
                  first));

  // Products: product p belongs to category first + (p mod categories), at position p div
  // categories, so every category holds about products/categories of them.
  const std::string cat_of = fmt::format("{} + MOD(n, {})", first, s.categories());
  // With 1,000 categories, product 1 goes to category 4, product 1000 to category 3 and product
  // 1001 to category 4 again. Prices cycle from 10 to 99.
  b.Raw(fmt::format(
      "INSERT INTO %sproduct (id_product, id_category_default, id_tax_rules_group, ean13, price, "
      "active, date_add, date_upd) "
      "SELECT n, {}, 1, LPAD(n, 13, '0'), 10 + MOD(n, 90), 1, NOW(), NOW() "
      "FROM bench_numbers WHERE n <= {}",
      cat_of,
      s.products));
  b.Raw(fmt::format(
      "INSERT INTO %sproduct_shop (id_product, id_shop, id_category_default, id_tax_rules_group, "
      "price, active, date_add, date_upd) "
      "SELECT id_product, 1, id_category_default, 1, price, 1, NOW(), NOW() FROM %sproduct"));
  // One row per product and language, 500,000 with the default shape, which makes this the largest
  // insert of the script.
  b.Raw(
      "INSERT INTO %sproduct_lang (id_product, id_shop, id_lang, description, description_short, "
      "link_rewrite, name) "
      "SELECT p.id_product, 1, l.id_lang, "
      "CONCAT('<p>The long description of product ', p.id_product, ', with enough words to look "
      "like a real one in the ', l.name, ' shop.</p>'), "
      "CONCAT('<p>Product ', p.id_product, ' in short.</p>'), "
      "CONCAT('product-', p.id_product, '-', l.iso_code), "
      "CONCAT('Product ', p.id_product, ' ', l.iso_code) "
      "FROM %sproduct p JOIN %slang l");
  // Products sharing a category are a whole number of categories apart, so their positions never
  // collide: with 1,000 categories, 1 and 1001 are both in category 4, at positions 0 and 1.
  b.Raw(fmt::format(
      "INSERT INTO %scategory_product (id_category, id_product, position) "
      "SELECT id_category_default, id_product, FLOOR((id_product - 1) / {}) FROM %sproduct",
      s.categories()));
  // Each product has a single image that reuses the product's id and is its cover.
  b.Raw(
      "INSERT INTO %simage (id_image, id_product, position, cover) "
      "SELECT id_product, id_product, 1, 1 FROM %sproduct");
  b.Raw(
      "INSERT INTO %simage_shop (id_product, id_image, id_shop, cover) "
      "SELECT id_product, id_image, 1, cover FROM %simage");

  b.Raw(fmt::format(
      "INSERT INTO %scustomer (id_customer, id_gender, firstname, lastname, email, passwd, active, "
      "date_add, date_upd) "
      "SELECT n, 1, CONCAT('First', n), CONCAT('Last', n), CONCAT('c', n, '@example.test'), '', 1, "
      "NOW(), NOW() FROM bench_numbers WHERE n <= {}",
      s.customers));
  // Cart n gets three lines with quantities 1, 2 and 3. Their products are consecutive before the
  // wrap, so they differ within a cart: cart 1 holds products 5, 6 and 7, cart 2 holds 8, 9 and
  // 10.
  b.Raw(
      fmt::format("INSERT INTO %scart_product (id_cart, id_product, quantity, date_add) "
                  "SELECT c.n, 1 + MOD(c.n * 3 + k.n, {}), k.n, NOW() "
                  "FROM bench_numbers c JOIN bench_numbers k ON k.n <= 3 WHERE c.n <= {}",
                  s.products,
                  s.customers));
  // Refreshes the optimizer's statistics after the bulk load, so it has to stay last; plans chosen
  // from outdated row counts could distort the timings.
  b.Raw(
      "ANALYZE TABLE %scategory, %scategory_lang, %scategory_shop, %scategory_product, "
      "%sproduct, %sproduct_lang, %sproduct_shop, %simage, %simage_shop, %scustomer, "
      "%scart_product");
  return b.SQL();
}

}  // namespace tessary::bench

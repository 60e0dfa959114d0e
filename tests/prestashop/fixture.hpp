#pragma once

// A PrestaShop-shaped database for tests, benchmarks and the demo: the tables the server touches,
// in three schema generations, with the keys a real shop has, and small row loaders that fill the
// columns a real shop requires.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/testdb.hpp"

namespace tessary::prestashop {

/// Schema generations that differ in what the server reads.
enum class Shape {
  k16,    ///< 1.6-like: currency.sign, no currency_lang
  k1730,  ///< 1.7.3.0: no currency.sign, no currency_lang
  k821,   ///< 8.2.1: currency_lang with symbol
};

[[nodiscard]] std::string_view ShapeName(Shape shape);

/// CREATE TABLE statements for every table, each name preceded by `prefix`.
[[nodiscard]] std::string SchemaSQL(Shape shape, std::string_view prefix = "ps_");

/// A SQL literal: NULL, or the text quoted with quotes and backslashes escaped.
[[nodiscard]] std::string Quote(const std::optional<std::string>& value);

// Rows. Fields are the table's columns; what is left out gets the value a fresh shop would have.

struct Configuration {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::int64_t> id_shop;
  std::optional<std::int64_t> id_shop_group;
};
struct Shop {
  std::int64_t id = 1;
  std::int64_t id_shop_group = 1;
  std::string name = "Demo shop";
  std::int64_t id_category = 2;
  bool active = true;
};
struct ShopURL {
  std::int64_t id_shop = 1;
  std::string domain = "shop.example";
  std::string physical_uri = "/";
  std::string virtual_uri;
  bool main = true;
  bool active = true;
};
struct Lang {
  std::int64_t id = 0;
  std::string name;
  std::string iso_code;  ///< lower case, as PrestaShop stores it
  std::string language_code;
  bool active = true;
};
struct Country {
  std::int64_t id = 0;
  std::string iso_code;
  std::int64_t id_currency = 0;  ///< 0: the shop's default currency
  bool active = true;
  std::int64_t id_zone = 1;
};
struct CountryLang {
  std::int64_t id_country = 0;
  std::int64_t id_lang = 0;
  std::string name;
};
struct Currency {
  std::int64_t id = 0;
  std::string name;
  std::string iso_code;
  std::optional<std::string> sign;  ///< only in Shape::k16, where it is required
  bool active = true;
};
struct CurrencyLang {
  std::int64_t id_currency = 0;
  std::int64_t id_lang = 0;
  std::string name;
  std::string symbol;
};
struct Category {
  std::int64_t id = 0;
  std::int64_t id_parent = 0;
  bool active = true;
  std::int64_t level_depth = 0;
  std::int64_t position = 0;
  bool is_root_category = false;
};
struct CategoryLang {
  std::int64_t id_category = 0;
  std::int64_t id_lang = 0;
  std::string name;
  std::string link_rewrite;
  std::optional<std::string> description;
  std::int64_t id_shop = 1;
};
struct CategoryShop {
  std::int64_t id_category = 0;
  std::int64_t id_shop = 1;
  std::int64_t position = 0;
};
struct CategoryProduct {
  std::int64_t id_category = 0;
  std::int64_t id_product = 0;
  std::int64_t position = 0;
};
struct Product {
  std::int64_t id = 0;
  std::optional<std::int64_t> id_category_default;
  std::optional<std::string> ean13;
  double price = 0;
  bool active = true;
};
struct ProductLang {
  std::int64_t id_product = 0;
  std::int64_t id_lang = 0;
  std::string name;
  std::string link_rewrite;
  std::optional<std::string> description;
  std::optional<std::string> description_short;
  std::int64_t id_shop = 1;
};
struct ProductShop {
  std::int64_t id_product = 0;
  std::int64_t id_shop = 1;
  double price = 0;
  std::optional<std::int64_t> id_category_default;
  bool active = true;
  std::string visibility = "both";  ///< both, catalog, search or none
};
struct Image {
  std::int64_t id = 0;
  std::int64_t id_product = 0;
  std::int64_t position = 0;
  std::optional<std::int64_t> cover;  ///< 1 for the cover; NULL otherwise (a unique key)
  /// The shop whose image_shop row is added with the image (as the back office does); 0 adds none.
  std::int64_t id_shop = 1;
};
/// An image's row for a further shop, with that shop's cover flag.
struct ImageShop {
  std::int64_t id_image = 0;
  std::int64_t id_product = 0;
  std::int64_t id_shop = 1;
  std::optional<std::int64_t> cover;
};
struct Customer {
  std::int64_t id = 0;
  std::string firstname;
  std::string lastname;
  std::string email;
  bool active = true;
  bool is_guest = false;
  bool deleted = false;
};
struct CartProduct {
  std::int64_t id_cart = 0;
  std::int64_t id_product = 0;
  std::int64_t quantity = 0;
  std::int64_t id_product_attribute = 0;
};

/// INSERT statements collected for one database of a given shape and prefix. Add() throws
/// std::invalid_argument for a row the shape cannot hold (a sign before 1.7, currency_lang
/// before 1.7.6).
class Batch {
 public:
  explicit Batch(Shape shape, std::string prefix = "ps_");

  Batch& Add(const Configuration& row);
  Batch& Add(const Shop& row);
  Batch& Add(const ShopURL& row);
  Batch& Add(const Lang& row);
  Batch& Add(const Country& row);
  Batch& Add(const CountryLang& row);
  Batch& Add(const Currency& row);
  Batch& Add(const CurrencyLang& row);
  Batch& Add(const Category& row);
  Batch& Add(const CategoryLang& row);
  Batch& Add(const CategoryShop& row);
  Batch& Add(const CategoryProduct& row);
  Batch& Add(const Product& row);
  Batch& Add(const ProductLang& row);
  Batch& Add(const ProductShop& row);
  Batch& Add(const Image& row);
  Batch& Add(const ImageShop& row);
  Batch& Add(const Customer& row);
  Batch& Add(const CartProduct& row);
  /// Any further statement, with "%s" standing for the prefix.
  Batch& Raw(std::string_view sql);

  [[nodiscard]] const std::string& SQL() const noexcept { return sql_; }
  [[nodiscard]] Shape shape() const noexcept { return shape_; }
  [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
  /// Runs the collected statements in `db` and clears them.
  void Apply(const testsupport::TestDatabase& db);

 private:
  void append(std::string_view table, std::string_view columns, std::string_view values);

  Shape shape_;
  std::string prefix_;
  std::string sql_;
};

/// What every fresh shop has: shop 1 at "/" of shop.example, English (id 1), euro (id 1) as the default currency, the
/// root category 1 with Home 2 below it, and the configuration keys naming them.
void AddBaseShop(Batch& batch);

/// Creates the schema in `db` and, unless `with_base` is false, the base shop.
void CreateShop(const testsupport::TestDatabase& db,
                Shape shape,
                std::string_view prefix = "ps_",
                bool with_base = true);

/// `text` with every "%s" replaced by `prefix`.
[[nodiscard]] std::string WithPrefix(std::string_view text, std::string_view prefix);

}  // namespace tessary::prestashop

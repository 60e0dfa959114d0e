#pragma once

// The demo shop: a small clothing-and-home catalogue in English and French with three markets,
// generated the same way on every call, and its rows in PrestaShop 8 table shapes. The demo loads
// it into its private MariaDB, the demo's stand-in shop links into it, and the journey test runs
// the real binary on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prestashop/fixture.hpp"

namespace tessary::demo {

/// A text in the shop's two languages.
struct Text {
  std::string en;
  std::string fr;
  [[nodiscard]] const std::string& In(std::string_view iso) const { return iso == "fr" ? fr : en; }
};

struct Language {
  std::int64_t id = 0;
  std::string iso;  ///< lower case, as PrestaShop stores it
  std::string name;
  std::string code;  ///< language_code
};

struct Currency {
  std::int64_t id = 0;
  std::string iso;
  Text name;
  std::string symbol;
};

struct Country {
  std::int64_t id = 0;  ///< PrestaShop's own id for the country
  std::string iso;
  std::int64_t currency = 0;
  Text name;
};

struct Category {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::int64_t depth = 0;  ///< level_depth: Home is 1, the menu's top level 2
  std::int64_t position = 0;
  Text name;
  Text slug;
  Text description;  ///< HTML
};

struct Product {
  std::int64_t id = 0;
  std::int64_t category = 0;  ///< the default (leaf) category
  Text name;
  Text slug;
  Text summary;      ///< description_short, plain text
  Text description;  ///< HTML
  double price = 0;
  std::int64_t cover = 0;  ///< id_image of the cover
};

struct CartLine {
  std::int64_t product = 0;
  std::int64_t quantity = 0;
};

/// Everything the demo shop holds.
struct Catalog {
  std::string shop_name;
  std::string shop_email;
  std::string shop_phone;
  std::vector<Language> languages;  ///< the default language first
  std::vector<Currency> currencies;  ///< the default currency first
  std::vector<Country> countries;    ///< the default country first
  std::vector<Category> categories;  ///< Root and Home first, then parents before children
  std::vector<Product> products;
  /// A registered customer with one cart, for trying a logged-in visit.
  std::int64_t customer_id = 0;
  std::string customer_first;
  std::string customer_last;
  std::string customer_email;
  std::int64_t cart_id = 0;
  std::vector<CartLine> cart;

  [[nodiscard]] const Category* FindCategory(std::int64_t id) const;
  [[nodiscard]] const Product* FindProduct(std::int64_t id) const;
  /// The categories whose parent is `id`, in position order.
  [[nodiscard]] std::vector<const Category*> Children(std::int64_t id) const;
  /// The products listed on the page of category `id`: its own and those of every category
  /// below it, as category_product holds them.
  [[nodiscard]] std::vector<const Product*> Listed(std::int64_t id) const;
};

/// The catalogue, the same on every call.
[[nodiscard]] Catalog Build();

/// Adds the whole shop (base rows included) to `batch`, which must be of Shape::k821.
void AddRows(const Catalog& catalog, prestashop::Batch& batch);

/// The schema and every row as SQL statements, table names prefixed with `prefix`.
[[nodiscard]] std::string SQL(const Catalog& catalog, std::string_view prefix = "ps_");

/// The shop's friendly URLs (PrestaShop's default rules, with the language prefix).
[[nodiscard]] std::string CategoryPath(const Catalog& catalog,
                                       const Category& category,
                                       std::string_view iso);
[[nodiscard]] std::string ProductPath(const Catalog& catalog,
                                      const Product& product,
                                      std::string_view iso);
/// Where PrestaShop serves an image: /img/p/ + one folder per digit of the id + "{id}-{type}.jpg".
[[nodiscard]] std::string ImagePath(std::int64_t image_id, std::string_view type);

/// A lower-case ASCII slug of `text`: accented Latin letters lose their accents, every other run
/// of non-alphanumeric bytes becomes one "-".
[[nodiscard]] std::string Slug(std::string_view text);

/// `s` with & < > " ' as character references: safe in element text and in quoted attributes.
[[nodiscard]] std::string EscapeHTML(std::string_view s);

}  // namespace tessary::demo

#pragma once

// Read-only lookups of the shop's catalog in the PrestaShop database: product and category pages,
// the category menu tree, the header's languages and markets, and the URL's language.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "store/db.hpp"

namespace tessary::catalog {

namespace asio = boost::asio;

/// What a product URL names: `ID` wins; `Slug` is used only when `ID` is 0.
struct ProductPageRequest {
  std::int64_t ID = 0;
  std::string Slug;
  std::int64_t LanguageID = 0;
  std::int64_t ShopID = 0;
};

/// Product cards on one page of a category's grid.
inline constexpr std::int64_t kCardsPerPage = 48;

/// What a category URL names, in the same shape as ProductPageRequest, and which page of its grid.
struct CategoryPageRequest {
  std::int64_t ID = 0;
  std::string Slug;
  std::int64_t LanguageID = 0;
  std::int64_t ShopID = 0;
  std::int64_t Page = 1;  ///< 1-based; values below 1 count as 1
};

struct ProductPageData {
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string ShortDescription;  ///< HTML
  std::string Description;       ///< HTML
  double Price = 0;
  std::optional<std::int64_t> CoverImageID;  ///< absent when the product has no cover image
  std::int64_t CategoryID = 0;
  std::string CategorySlug;  ///< empty when the default category has no row in the language
  std::string CategoryName;
};

struct CategoryProductCard {
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string URL;  ///< left empty; the page handler fills it
  double Price = 0;
  std::string Description;  ///< the product's short description (HTML)
  std::string EAN13;
  std::optional<std::int64_t> CoverImageID;  ///< the product's cover in the page's shop, if any
};

struct CategoryPageData {
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Description;                    ///< HTML
  /// The page's cards (at most kCardsPerPage), by position then product id.
  std::vector<CategoryProductCard> Products;
  std::int64_t Page = 1;     ///< the page shown
  bool HasNextPage = false;  ///< more cards follow this page
};

/// One category of the menu with its subtree.
struct MenuItem {
  std::int64_t ID = 0;
  std::int64_t ParentID = 0;
  std::string Name;
  std::string Slug;
  int Depth = 0;                   ///< 0 for the root category's children
  std::string URL;                 ///< left empty; navigation fills it
  std::vector<MenuItem> Children;  ///< in menu order: the shop's positions, then name
};

/// One language or one market (sell-to country with its currency) of the header pickers.
struct LocaleOption {
  std::int64_t ID = 0;
  std::int64_t CurrencyID = 0;  ///< 0 for languages
  std::string Label;
  std::string Code;  ///< upper case
  std::string Meta;
  std::string URL;  ///< left empty; navigation fills it
};

struct HeaderLocaleData {
  LocaleOption CurrentLanguage;         ///< a copy of one of Languages (or empty)
  LocaleOption CurrentCountry;          ///< a copy of one of Countries (or made from the code)
  std::vector<LocaleOption> Languages;  ///< active languages by id_lang
  std::vector<LocaleOption> Countries;  ///< active countries by name
};

/// The catalog service. Built once at start and shared by every request; immutable, so safe for
/// concurrent use. Lookups return the not-found error (Error::IsNotFound) for a missing record and
/// every database error unchanged. Each call runs under the calling coroutine's cancellation.
/// The service must outlive the calls made on it.
class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::string prefix);

  /// The product of a product page: by ID when non-zero, else by slug. Only a product active in
  /// the shop is found; names come from the shop's own translation rows.
  [[nodiscard]] asio::awaitable<Result<ProductPageData>> GetProductPage(
      ProductPageRequest request) const;

  /// An active category of the shop with one page of its product cards (active products that are
  /// visible in the catalog). A category without a row in the requested language is shown in its
  /// lowest-numbered language.
  [[nodiscard]] asio::awaitable<Result<CategoryPageData>> GetCategoryPage(
      CategoryPageRequest request) const;

  /// The language named by the first segment of a decoded URL path ("/en/3-clothes" → the id of
  /// "en"), or `fallback` when the path names none or the lookup fails. Never fails.
  [[nodiscard]] asio::awaitable<std::int64_t> ResolveLanguageID(std::string path,
                                                                std::int64_t fallback) const;
  /// The language the first path segment names, compared without letter case; nullopt when it
  /// names none (or the lookup fails).
  [[nodiscard]] asio::awaitable<std::optional<std::int64_t>> LookupLanguageID(
      std::string path) const;

  /// The active category tree below the shop's home category, as the home category's children,
  /// each level in the shop's order. Fails when the categories' parents form a cycle through it.
  [[nodiscard]] asio::awaitable<Result<std::vector<MenuItem>>> GetCategoryMenu(
      std::int64_t language_id, std::int64_t shop_id) const;

  /// Active languages and markets with the current ones picked by language id and country code.
  [[nodiscard]] asio::awaitable<Result<HeaderLocaleData>> GetHeaderLocale(
      std::int64_t language_id, std::string country_code) const;

  /// PS_ROOT_CATEGORY; 1 when missing or unusable.
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> rootCategoryID() const;
  /// The category the shop's menu starts below: the shop's own home category, else
  /// PS_HOME_CATEGORY, else PS_ROOT_CATEGORY, else 1.
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> homeCategoryID(std::int64_t shop_id) const;
  /// PS_CURRENCY_DEFAULT; 1 when missing, unusable or 0.
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> defaultCurrencyID() const;
  /// Whether `table` (the full name, prefix included) of the current database has `column`.
  [[nodiscard]] asio::awaitable<Result<bool>> columnExists(std::string table,
                                                           std::string column) const;

 private:
  struct Queries {
    std::string product_by_id;
    std::string product_by_slug;
    std::string category_slug;
    std::string category_with_lang;
    std::string category_any_lang;
    std::string cards;
    std::string language_by_iso;
    std::string root_category;
    std::string home_category;
    std::string tree;
    std::string default_currency;
    std::string languages;
    std::string markets_sign;    // currency.sign (old schemas)
    std::string markets_symbol;  // currency_lang.symbol
    std::string markets_bare;    // neither: currency code only
    std::string markets_without_currency;
  };

  [[nodiscard]] asio::awaitable<Result<std::vector<LocaleOption>>> readOptions(
      const std::string& sql, std::vector<store::Param> params) const;

  std::shared_ptr<store::DB> db_;
  std::string prefix_;
  Queries q_;
};

/// Builds the catalog service over the PrestaShop database with its table prefix.
[[nodiscard]] std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db,
                                                  std::string prefix);

/// Items by category id and child ids by parent id, as GetCategoryMenu indexes the tree rows.
using MenuItemsByID = std::unordered_map<std::int64_t, MenuItem>;
using ChildIDsByParent = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

/// A copy of the item `id` with its subtree built depth first, or nullopt when there is no such
/// item. A child listed several times appears that many times.
[[nodiscard]] std::optional<MenuItem> buildMenuTree(std::int64_t id,
                                                    const MenuItemsByID& items,
                                                    const ChildIDsByParent& children);

/// The first option with `id` (when `id` is not 0), else the first option, else an empty one.
[[nodiscard]] LocaleOption pickLocaleOptionByID(const std::vector<LocaleOption>& options,
                                                std::int64_t id);

/// The first option whose Code equals the trimmed, upper-cased `code`; else the first option; with
/// no options, one made from the code (or an empty one when the code is empty).
[[nodiscard]] LocaleOption pickLocaleOptionByCode(const std::vector<LocaleOption>& options,
                                                  std::string_view code);

}  // namespace tessary::catalog

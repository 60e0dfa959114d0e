/*
 * Reads product pages, category pages with their grid, the category menu and the header's language
 * and country lists from the shop's tables. The constructor prepares the query texts that need the
 * table prefix; the const methods then choose a text, bind values and turn rows into structs.
 * Placeholders are positional, so the values a method binds must follow the order of the `?` marks
 * in its query, and the two have to be changed together. A failed query is returned as an error,
 * except in the language lookup, where it counts as no match.
 */
#include "catalog/service.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "common/text.hpp"

namespace tessary::catalog {

namespace {

// Joins query lines with single spaces and puts the table prefix wherever "%s" starts a table
// name. Only the prefix is ever put into query text; values are always bound.
std::string buildQuery(std::string_view prefix, std::initializer_list<std::string_view> lines) {
  std::string sql;
  for (std::string_view line : lines) {
    // Skipping empty lines lets a caller pass "" for an optional clause without leaving a double
    // space: with "ps_", the lines "FROM %scountry c", "" and "WHERE c.active = 1" give "FROM
    // ps_country c WHERE c.active = 1".
    if (line.empty()) {
      continue;
    }
    if (!sql.empty()) {
      sql += ' ';
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == 's') {
        sql += prefix;
        ++i;
      } else {
        sql += line[i];
      }
    }
  }
  return sql;
}

// Each text is read once, so it is moved out of the rows rather than copied.
ProductPageData productFromRow(store::Rows& rows) {
  // Reads row 0 without checking that it exists, so the caller must rule out an empty result
  // first. The cover image comes from a LEFT JOIN and may be absent, hence the optional read.
  ProductPageData p;
  p.ID = rows.Int64(0, "id");
  p.Name = rows.Take(0, "name");
  p.Slug = rows.Take(0, "slug");
  p.ShortDescription = rows.Take(0, "short_description");
  p.Description = rows.Take(0, "description");
  p.Price = rows.Double(0, "price");
  p.CoverImageID = rows.OptInt64(0, "cover_image_id");
  p.CategoryID = rows.Int64(0, "category_id");
  p.CategorySlug = rows.Take(0, "category_slug");
  p.CategoryName = rows.Take(0, "category_name");
  return p;
}

// The market query with currencies. `symbol` is the expression of the currency sign (or "NULL");
// `symbol_join` adds the per-language currency table when the sign lives there. A country's
// id_currency of 0 means the shop's default currency.
std::string marketQuery(std::string_view prefix,
                        std::string_view symbol,
                        std::string_view symbol_join) {
  // CONCAT returns NULL as soon as one argument is NULL, so both parts are wrapped in COALESCE.
  // TRIM then removes the space left by a missing part: code "eur" without a sign gives "EUR".
  const std::string meta = "TRIM(CONCAT(COALESCE(UPPER(cur.iso_code), ''), ' ', COALESCE(" +
                           std::string(symbol) + ", ''))) AS meta";
  // The values bind in this order: default currency for the SELECT list, default currency again
  // for the currency join, the language for `symbol_join` if that clause has a placeholder, and
  // the language for the WHERE clause.
  return buildQuery(
      prefix,
      {"SELECT c.id_country AS id,",
       "COALESCE(NULLIF(c.id_currency, 0), ?) AS currency_id,",
       "cl.name AS label,",
       "UPPER(c.iso_code) AS code,",
       meta,
       "FROM %scountry c",
       "JOIN %scountry_lang cl ON cl.id_country = c.id_country",
       "LEFT JOIN %scurrency cur ON cur.id_currency = COALESCE(NULLIF(c.id_currency, 0), ?)",
       symbol_join,
       "WHERE c.active = 1",
       "AND cl.id_lang = ?",
       "ORDER BY cl.name ASC"});
}

}  // namespace

Service::Service(std::shared_ptr<store::DB> db, std::string prefix)
    : db_(std::move(db)), prefix_(std::move(prefix)) {
  // The view must refer to the member, because the parameter `prefix` has already been moved from.
  // The lambdas below copy this view and run only inside the constructor.
  const std::string_view p = prefix_;
  // Both product queries differ only in their first condition, so they share one bind order: id or
  // slug, then language, then shop.
  auto product = [p](std::string_view where) {
    return buildQuery(
        p,
        {"SELECT p.id_product AS id,",
         "pl.name AS name,",
         "pl.link_rewrite AS slug,",
         "pl.description_short AS short_description,",
         "pl.description AS description,",
         "ps.price AS price,",
         "i.id_image AS cover_image_id,",
         "p.id_category_default AS category_id,",
         "cl.link_rewrite AS category_slug,",
         "cl.name AS category_name",
         "FROM %sproduct p",
         "JOIN %sproduct_shop ps ON ps.id_product = p.id_product",
         // PrestaShop keeps one translation row per shop: take the page's shop's.
         "JOIN %sproduct_lang pl ON pl.id_product = p.id_product AND pl.id_shop = ps.id_shop",
         "LEFT JOIN %scategory_lang cl ON cl.id_category = p.id_category_default AND cl.id_lang = "
         "pl.id_lang AND cl.id_shop = ps.id_shop",
         "LEFT JOIN %simage i ON i.id_product = p.id_product AND i.cover = 1",
         where,
         "AND pl.id_lang = ?",
         "AND ps.id_shop = ?",
         // A product the shop owner disabled is the shop's to answer (its redirect or 404).
         "AND ps.active = 1",
         "LIMIT 1"});
  };
  q_.product_by_id = product("WHERE p.id_product = ?");
  q_.product_by_slug = product("WHERE pl.link_rewrite = ?");

  // Only an active category attached to the page's shop is shown, with that shop's names.
  q_.category_slug =
      buildQuery(p,
                 {"SELECT c.id_category",
                  "FROM %scategory c",
                  "JOIN %scategory_shop cs ON cs.id_category = c.id_category AND cs.id_shop = ?",
                  "JOIN %scategory_lang cl ON cl.id_category = c.id_category AND cl.id_shop = "
                  "cs.id_shop",
                  "WHERE cl.link_rewrite = ?",
                  "AND cl.id_lang = ?",
                  "AND c.active = 1",
                  "LIMIT 1"});
  // The shop's placeholder sits in a join ahead of the WHERE clause, so the shop binds before the
  // category id. Only the variant with a language condition takes a third value; the other sorts
  // by language id so that LIMIT 1 picks the lowest.
  auto category = [p](std::string_view line9) {
    return buildQuery(
        p,
        {"SELECT c.id_category AS id,",
         "cl.name AS name,",
         "cl.link_rewrite AS slug,",
         "cl.description AS description",
         "FROM %scategory c",
         "JOIN %scategory_shop cs ON cs.id_category = c.id_category AND cs.id_shop = ?",
         "JOIN %scategory_lang cl ON cl.id_category = c.id_category AND cl.id_shop = cs.id_shop",
         "WHERE c.id_category = ?",
         "AND c.active = 1",
         line9,
         "LIMIT 1"});
  };
  q_.category_with_lang = category("AND cl.id_lang = ?");
  q_.category_any_lang = category("ORDER BY cl.id_lang ASC");
  // One row more than a page shows tells whether a next page exists.
  q_.cards = buildQuery(
      p,
      {"SELECT p.id_product AS id,",
       "pl.name AS name,",
       "pl.link_rewrite AS slug,",
       "p.ean13 AS ean13,",
       "ps.price AS price,",
       "pl.description_short AS description,",
       "ims.id_image AS cover_image_id",
       "FROM %scategory_product cp",
       "JOIN %sproduct p ON p.id_product = cp.id_product",
       "JOIN %sproduct_shop ps ON ps.id_product = p.id_product",
       "JOIN %sproduct_lang pl ON pl.id_product = p.id_product AND pl.id_shop = ps.id_shop",
       "LEFT JOIN %simage_shop ims ON ims.id_product = p.id_product AND ims.id_shop = ps.id_shop "
       "AND ims.cover = 1",
       "WHERE cp.id_category = ?",
       "AND pl.id_lang = ?",
       "AND ps.id_shop = ?",
       "AND ps.active = 1",
       "AND ps.visibility IN ('both', 'catalog')",
       "ORDER BY cp.position ASC, p.id_product ASC",
       "LIMIT ? OFFSET ?"});
  q_.language_by_iso = buildQuery(p, {"SELECT id_lang FROM %slang WHERE iso_code = ? LIMIT 1"});

  q_.root_category =
      buildQuery(p, {"SELECT value FROM %sconfiguration WHERE name = 'PS_ROOT_CATEGORY' LIMIT 1"});
  // Three scalar subqueries without an outer FROM give one row, with NULL where a setting is
  // missing, so a single round trip fetches all the candidates that homeCategoryID tries in turn.
  q_.home_category = buildQuery(
      p,
      {"SELECT (SELECT id_category FROM %sshop WHERE id_shop = ? LIMIT 1) AS shop_home,",
       "(SELECT value FROM %sconfiguration WHERE name = 'PS_HOME_CATEGORY' LIMIT 1) AS home,",
       "(SELECT value FROM %sconfiguration WHERE name = 'PS_ROOT_CATEGORY' LIMIT 1) AS root"});
  // Each level in the order the shop owner arranged it (category_shop.position), then by name.
  q_.tree = buildQuery(
      p,
      {"WITH RECURSIVE category_tree AS (",
       "SELECT c.id_category AS id,",
       "c.id_parent AS parent_id,",
       "cl.name AS name,",
       "cl.link_rewrite AS slug,",
       "cs.position AS position,",
       "0 AS depth",
       "FROM %scategory c",
       "JOIN %scategory_shop cs ON cs.id_category = c.id_category",
       "JOIN %scategory_lang cl ON cl.id_category = c.id_category AND cl.id_shop = cs.id_shop",
       "WHERE c.id_parent = ?",
       "AND c.active = 1",
       "AND cs.id_shop = ?",
       "AND cl.id_lang = ?",
       "UNION ALL",
       "SELECT c.id_category AS id,",
       "c.id_parent AS parent_id,",
       "cl.name AS name,",
       "cl.link_rewrite AS slug,",
       "cs.position AS position,",
       "tree.depth + 1 AS depth",
       "FROM %scategory c",
       "JOIN %scategory_shop cs ON cs.id_category = c.id_category",
       "JOIN %scategory_lang cl ON cl.id_category = c.id_category AND cl.id_shop = cs.id_shop",
       "JOIN category_tree tree ON tree.id = c.id_parent",
       "WHERE c.active = 1",
       "AND cs.id_shop = ?",
       "AND cl.id_lang = ?",
       ")",
       "SELECT id, parent_id, name, slug, depth",
       "FROM category_tree",
       "ORDER BY depth ASC, parent_id ASC, position ASC, name ASC"});

  q_.default_currency = buildQuery(
      p, {"SELECT value FROM %sconfiguration WHERE name = 'PS_CURRENCY_DEFAULT' LIMIT 1"});
  // NULLIF turns an empty language_code into NULL so that COALESCE can fall back: iso_code "fr"
  // with language_code '' gives the meta text "FR".
  q_.languages = buildQuery(p,
                            {"SELECT id_lang AS id,",
                             "name AS label,",
                             "UPPER(iso_code) AS code,",
                             "COALESCE(NULLIF(language_code, ''), UPPER(iso_code)) AS meta",
                             "FROM %slang",
                             "WHERE active = 1",
                             "ORDER BY id_lang ASC"});
  q_.markets_sign = marketQuery(p, "cur.sign", "");
  q_.markets_symbol = marketQuery(
      p,
      "curl.symbol",
      "LEFT JOIN %scurrency_lang curl ON curl.id_currency = cur.id_currency AND curl.id_lang = ?");
  // Passing "NULL" as the symbol leaves the currency's ISO code alone in the meta text.
  q_.markets_bare = marketQuery(p, "NULL", "");
  // For a country table without id_currency: the first placeholder gives every country the default
  // currency, and the second is the language.
  q_.markets_without_currency =
      buildQuery(p,
                 {"SELECT c.id_country AS id,",
                  "? AS currency_id,",
                  "cl.name AS label,",
                  "UPPER(c.iso_code) AS code,",
                  "UPPER(c.iso_code) AS meta",
                  "FROM %scountry c",
                  "JOIN %scountry_lang cl ON cl.id_country = c.id_country",
                  "WHERE c.active = 1",
                  "AND cl.id_lang = ?",
                  "ORDER BY cl.name ASC"});
}

std::shared_ptr<Service> NewService(std::shared_ptr<store::DB> db, std::string prefix) {
  return std::make_shared<Service>(std::move(db), std::move(prefix));
}

asio::awaitable<Result<ProductPageData>> Service::GetProductPage(ProductPageRequest request) const {
  std::vector<store::Param> params;
  params.reserve(3);
  const std::string* sql = &q_.product_by_id;
  // An id of 0 means that the product is looked up by slug. A non-zero id wins and the slug is
  // then not compared, so an outdated slug does not stop the product from being found.
  if (request.ID != 0) {
    params.emplace_back(request.ID);
  } else {
    sql = &q_.product_by_slug;
    params.emplace_back(std::move(request.Slug));
  }
  params.emplace_back(request.LanguageID);
  params.emplace_back(request.ShopID);
  Result<store::Rows> rows = co_await db_->Query(*sql, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  if (rows->Empty()) {
    co_return Fail(Error::NotFound());
  }
  co_return productFromRow(*rows);
}

// Runs two to four queries in sequence: slug to id when no id is given, the category in the
// requested language, the category in another language if that found nothing, and then the product
// grid. Finding no category at either stage is NotFound, while an empty grid is still a valid
// page.
asio::awaitable<Result<CategoryPageData>> Service::GetCategoryPage(
    CategoryPageRequest request) const {
  std::int64_t id = request.ID;
  if (id == 0) {
    std::vector<store::Param> by_slug{request.ShopID, std::move(request.Slug), request.LanguageID};
    Result<store::Rows> found = co_await db_->Query(q_.category_slug, std::move(by_slug));
    if (!found) {
      co_return Fail(std::move(found.error()));
    }
    if (found->Empty()) {
      co_return Fail(Error::NotFound());
    }
    // From here on, requests by slug and by id follow the same path.
    id = found->Int64(0, "id_category");
  }

  std::vector<store::Param> by_id{request.ShopID, id, request.LanguageID};
  Result<store::Rows> rows = co_await db_->Query(q_.category_with_lang, std::move(by_id));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  if (rows->Empty()) {
    // Not translated into this language: show the category in its lowest-numbered one.
    std::vector<store::Param> any_lang{request.ShopID, id};
    rows = co_await db_->Query(q_.category_any_lang, std::move(any_lang));
    if (!rows) {
      co_return Fail(std::move(rows.error()));
    }
    if (rows->Empty()) {
      co_return Fail(Error::NotFound());
    }
  }
  CategoryPageData page;
  page.ID = rows->Int64(0, "id");
  page.Name = rows->Take(0, "name");
  page.Slug = rows->Take(0, "slug");
  page.Description = rows->Take(0, "description");

  // Page numbers of 0 or below are treated as page 1, which also keeps the subtraction below from
  // going negative before the cast to unsigned.
  page.Page = std::max<std::int64_t>(request.Page, 1);
  // A page number so large that its offset leaves the 64-bit range is past every real grid.
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max() / 2;
  const std::uint64_t skipped = static_cast<std::uint64_t>(page.Page - 1);
  // Dividing the limit instead of multiplying first keeps the check itself from overflowing. The
  // cap equals 2^63 - 1, the largest signed 64-bit value. In the normal case page 1 skips nothing
  // and page 3 skips two full pages of cards.
  const std::uint64_t offset = skipped > kMaxOffset / kCardsPerPage
                                   ? kMaxOffset
                                   : skipped * static_cast<std::uint64_t>(kCardsPerPage);
  // The grid keeps the requested language even when the category's own texts came from another
  // one, so products without a translation in the requested language are left out.
  std::vector<store::Param> card_params{page.ID,
                                        request.LanguageID,
                                        request.ShopID,
                                        static_cast<std::int64_t>(kCardsPerPage + 1),
                                        offset};
  Result<store::Rows> cards = co_await db_->Query(q_.cards, std::move(card_params));
  if (!cards) {
    co_return Fail(std::move(cards.error()));
  }
  // With N cards per page, N + 1 rows give N cards and a next page, while exactly N rows give N
  // cards and no next page. The extra row is counted but never turned into a card.
  const std::size_t shown = std::min<std::size_t>(cards->Size(), kCardsPerPage);
  page.HasNextPage = cards->Size() > shown;
  page.Products.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    CategoryProductCard card;
    card.ID = cards->Int64(i, "id");
    card.Name = cards->Take(i, "name");
    card.Slug = cards->Take(i, "slug");
    card.EAN13 = cards->Take(i, "ean13");
    card.Price = cards->Double(i, "price");
    card.Description = cards->Take(i, "description");
    card.CoverImageID = cards->OptInt64(i, "cover_image_id");
    page.Products.push_back(std::move(card));
  }
  co_return page;
}

asio::awaitable<std::int64_t> Service::ResolveLanguageID(std::string path,
                                                         std::int64_t fallback) const {
  // The fallback also covers a failed query, because the lookup reports that as no match; callers
  // that must tell a match from a default use LookupLanguageID directly.
  const std::optional<std::int64_t> found = co_await LookupLanguageID(std::move(path));
  co_return found.value_or(fallback);
}

// Takes the path by value because an Asio awaitable starts running only when awaited, by which
// time a referenced string could be gone; the views below point into this copy.
asio::awaitable<std::optional<std::int64_t>> Service::LookupLanguageID(std::string path) const {
  const std::string_view rest = text::TrimChar(path, '/');
  if (rest.empty()) {
    co_return std::nullopt;
  }
  // Only the first segment can name a language: "/fr/12-shoes" gives "fr". Without a further
  // slash, find returns npos and substr takes the whole rest.
  const std::string_view candidate = text::TrimASCIISpace(rest.substr(0, rest.find('/')));
  // The length check spares a query for ordinary paths: "12-shoes" has eight characters and is
  // rejected here.
  if (candidate.size() < 2 || candidate.size() > 5) {
    co_return std::nullopt;
  }
  // The value is bound in upper case, so a lower-case iso_code in the table matches only under a
  // case-insensitive collation.
  std::vector<store::Param> params{text::ToUpperASCII(candidate)};
  Result<store::Rows> rows = co_await db_->Query(q_.language_by_iso, std::move(params));
  if (!rows || rows->Empty()) {
    co_return std::nullopt;
  }
  const std::int64_t id = rows->Int64(0, "id_lang");
  if (id == 0) {
    co_return std::nullopt;
  }
  co_return id;
}

asio::awaitable<Result<std::int64_t>> Service::rootCategoryID() const {
  Result<store::Rows> rows = co_await db_->Query(q_.root_category);
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  std::int64_t id = rows->Empty() ? 0 : text::ParseInt64OrZero(rows->String(0, "value"));
  // A missing row and a value that yields 0 both fall back to category 1.
  co_return id == 0 ? 1 : id;
}

asio::awaitable<Result<std::int64_t>> Service::homeCategoryID(std::int64_t shop_id) const {
  std::vector<store::Param> params{shop_id};
  Result<store::Rows> rows = co_await db_->Query(q_.home_category, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  if (rows->Empty()) {
    co_return 1;
  }
  // Every real shop has Root (1) above Home (2) above its categories; the menu lists Home's.
  for (const char* label : {"shop_home", "home", "root"}) {
    // Labels are tried from the shop's own setting to the general ones, and a missing cell or a
    // zero moves on to the next. For example, shop_home "0" and home "2" give 2 without looking at
    // root.
    if (const std::string* cell = rows->Cell(0, label)) {
      if (const std::int64_t id = text::ParseInt64OrZero(*cell); id != 0) {
        co_return id;
      }
    }
  }
  co_return 1;
}

// Turns the flat rows of the recursive query into a tree: one map holds the items by id, another
// the child ids by parent, and buildMenuTree joins them from the top level down. A category
// without active descendants gives an empty menu, not an error.
asio::awaitable<Result<std::vector<MenuItem>>> Service::GetCategoryMenu(
    std::int64_t language_id, std::int64_t shop_id) const {
  Result<std::int64_t> root = co_await homeCategoryID(shop_id);
  if (!root) {
    co_return Fail(std::move(root.error()));
  }
  // The starting half of the recursive query takes parent, shop and language; the recursive half
  // takes shop and language again, its parent coming from the previous level.
  std::vector<store::Param> params{*root, shop_id, language_id, shop_id, language_id};
  Result<store::Rows> rows = co_await db_->Query(q_.tree, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  std::vector<MenuItem> menu;
  if (rows->Empty()) {
    co_return menu;
  }

  MenuItemsByID items;
  ChildIDsByParent children;
  items.reserve(rows->Size());
  children.reserve(rows->Size());
  for (std::size_t i = 0; i < rows->Size(); ++i) {
    MenuItem item;
    item.ID = rows->Int64(i, "id");
    item.ParentID = rows->Int64(i, "parent_id");
    item.Name = rows->String(i, "name");
    item.Slug = rows->String(i, "slug");
    item.Depth = static_cast<int>(rows->Int64(i, "depth"));
    // Every row descends from the root, so the root among them means its parent chain loops
    // back into its own subtree. MariaDB then cuts the recursion at max_recursive_iterations
    // with only a warning, and the looping rows would make the tree walk endless.
    if (item.ID == *root) {
      co_return Fail("category tree has a cycle through the root category");
    }
    // Rows arrive sorted by depth, parent, position and name, so appending keeps siblings in
    // display order. An unordered read here would lose the shop owner's arrangement.
    children[item.ParentID].push_back(item.ID);
    const std::int64_t id = item.ID;
    items.insert_or_assign(id, std::move(item));
  }

  // The rows at depth 0 have the root as their parent, so its child list is the top level of the
  // menu; the root itself is not an item.
  const auto top = children.find(*root);
  if (top == children.end()) {
    co_return menu;
  }
  menu.reserve(top->second.size());
  for (std::int64_t id : top->second) {
    if (std::optional<MenuItem> item = buildMenuTree(id, items, children)) {
      menu.push_back(std::move(*item));
    }
  }
  co_return menu;
}

// Copies the item and attaches its subtree depth first; an id without an item gives nullopt and is
// left out by the caller. With children {2: [3], 3: [5]}, a call for 3 returns item 3 holding item
// 5. Nothing here detects loops, so the maps must be free of them. GetCategoryMenu ensures this by
// rejecting rows that contain the root: a category has one parent, so a loop reachable from the
// root must pass through it.
std::optional<MenuItem> buildMenuTree(std::int64_t id,
                                      const MenuItemsByID& items,
                                      const ChildIDsByParent& children) {
  const auto found = items.find(id);
  if (found == items.end()) {
    return std::nullopt;
  }
  MenuItem item = found->second;
  if (const auto kids = children.find(id); kids != children.end()) {
    item.Children.reserve(kids->second.size());
    for (std::int64_t child : kids->second) {
      if (std::optional<MenuItem> sub = buildMenuTree(child, items, children)) {
        item.Children.push_back(std::move(*sub));
      }
    }
  }
  return item;
}

asio::awaitable<Result<std::int64_t>> Service::defaultCurrencyID() const {
  Result<store::Rows> rows = co_await db_->Query(q_.default_currency);
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  // As with the root category, a missing or zero setting becomes id 1, so the market queries have
  // a non-zero default to bind.
  std::int64_t id = rows->Empty() ? 0 : text::ParseInt64OrZero(rows->String(0, "value"));
  co_return id == 0 ? 1 : id;
}

asio::awaitable<Result<bool>> Service::columnExists(std::string table, std::string column) const {
  // DATABASE() limits the check to the connected schema; otherwise a table of the same name in
  // another schema on the server could answer for it.
  static constexpr std::string_view kSQL =
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = ? AND column_name = ?";
  std::vector<store::Param> params{std::move(table), std::move(column)};
  Result<store::Rows> rows = co_await db_->Query(kSQL, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  if (rows->Empty() || rows->Columns().empty()) {
    co_return false;
  }
  // COUNT(*) has no alias in the query, so the value is read under whatever name the result gives
  // its first column.
  co_return rows->Int64(0, rows->Columns().front()) > 0;
}

// `sql` is held by reference across the await, so the string must outlive the call. The callers
// here pass members of q_ and await at once.
asio::awaitable<Result<std::vector<LocaleOption>>> Service::readOptions(
    const std::string& sql, std::vector<store::Param> params) const {
  Result<store::Rows> rows = co_await db_->Query(sql, std::move(params));
  if (!rows) {
    co_return Fail(std::move(rows.error()));
  }
  std::vector<LocaleOption> options;
  options.reserve(rows->Size());
  for (std::size_t i = 0; i < rows->Size(); ++i) {
    LocaleOption o;
    o.ID = rows->Int64(i, "id");
    o.CurrencyID = rows->Int64(i, "currency_id");
    o.Label = rows->String(i, "label");
    o.Code = rows->String(i, "code");
    o.Meta = rows->String(i, "meta");
    options.push_back(std::move(o));
  }
  co_return options;
}

// Asks the schema which currency columns exist and picks the market query that fits, since naming
// an absent column would make the whole query fail. Each check runs only if the earlier answers
// leave it relevant.
asio::awaitable<Result<HeaderLocaleData>> Service::GetHeaderLocale(std::int64_t language_id,
                                                                   std::string country_code) const {
  Result<std::int64_t> currency = co_await defaultCurrencyID();
  if (!currency) {
    co_return Fail(std::move(currency.error()));
  }
  Result<std::vector<LocaleOption>> languages =
      co_await readOptions(q_.languages, std::vector<store::Param>{});
  if (!languages) {
    co_return Fail(std::move(languages.error()));
  }
  Result<bool> has_currency = co_await columnExists(prefix_ + "country", "id_currency");
  if (!has_currency) {
    co_return Fail(std::move(has_currency.error()));
  }

  // The values are added in step with the chosen text. For default currency 1 and language 2, the
  // query without currencies gets {1, 2}, the sign and bare queries {1, 1, 2}, and the symbol
  // query {1, 1, 2, 2}.
  const std::string* markets = &q_.markets_without_currency;
  std::vector<store::Param> params;
  params.reserve(4);
  params.emplace_back(*currency);
  if (*has_currency) {
    // Shops before 1.7 keep the sign on the currency, 1.7.6 and later per language in
    // currency_lang, and 1.7.0 to 1.7.5 nowhere in the database.
    Result<bool> has_sign = co_await columnExists(prefix_ + "currency", "sign");
    if (!has_sign) {
      co_return Fail(std::move(has_sign.error()));
    }
    params.emplace_back(*currency);
    if (*has_sign) {
      markets = &q_.markets_sign;
    } else {
      Result<bool> has_symbol = co_await columnExists(prefix_ + "currency_lang", "symbol");
      if (!has_symbol) {
        co_return Fail(std::move(has_symbol.error()));
      }
      if (*has_symbol) {
        markets = &q_.markets_symbol;
        // This language belongs to the currency_lang join, which stands before the WHERE clause;
        // the one added after the branches is for the country names.
        params.emplace_back(language_id);
      } else {
        markets = &q_.markets_bare;
      }
    }
  }
  params.emplace_back(language_id);
  Result<std::vector<LocaleOption>> countries = co_await readOptions(*markets, std::move(params));
  if (!countries) {
    co_return Fail(std::move(countries.error()));
  }

  HeaderLocaleData data;
  // Both picks return copies and must come before the lists are moved into `data`, or they would
  // search moved-from vectors.
  data.CurrentLanguage = pickLocaleOptionByID(*languages, language_id);
  data.CurrentCountry = pickLocaleOptionByCode(*countries, country_code);
  data.Languages = std::move(*languages);
  data.Countries = std::move(*countries);
  co_return data;
}

// An id of 0 or one not in the list selects the first option; an empty list gives a
// default-constructed option.
LocaleOption pickLocaleOptionByID(const std::vector<LocaleOption>& options, std::int64_t id) {
  if (id != 0) {
    for (const LocaleOption& o : options) {
      if (o.ID == id) {
        return o;
      }
    }
  }
  return options.empty() ? LocaleOption{} : options.front();
}

LocaleOption pickLocaleOptionByCode(const std::vector<LocaleOption>& options,
                                    std::string_view code) {
  // The queries already return codes in upper case, so only the argument needs normalising: " fr "
  // becomes "FR" and matches. An unknown or blank code selects the first option.
  const std::string normalized = text::ToUpperASCII(text::TrimASCIISpace(code));
  if (!normalized.empty()) {
    for (const LocaleOption& o : options) {
      if (o.Code == normalized) {
        return o;
      }
    }
  }
  if (!options.empty()) {
    return options.front();
  }
  // With no options at all, the requested code stands in as its own label and meta text, while the
  // ids keep their defaults. A blank code leaves all three texts empty.
  LocaleOption made;
  made.Code = normalized;
  made.Label = normalized;
  made.Meta = normalized;
  return made;
}

}  // namespace tessary::catalog

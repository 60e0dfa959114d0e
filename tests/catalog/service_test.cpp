/*
 * Tests the catalog service against a live database: product pages, category pages with their
 * cards, the category menu, and the language taken from a URL path. The fixture class fills a new
 * database for each test with addCatalog and addSale, so a test may update or drop tables freely.
 * Results are mostly flattened by the describe overloads and compared as whole strings. Two kinds
 * of failure are kept apart throughout: a page that does not exist must report not found, and a
 * failed query must report the database's error.
 */
#include "catalog/service.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"
#include "support/testdb.hpp"

namespace tessary::catalog {
namespace {

namespace ps = prestashop;
using testsupport::TestDatabase;

// One test database of a given shape with the catalog service on it.
struct Shop : ps::TestShop {
  std::shared_ptr<Service> svc;
  // Fixture and service get the same prefix; if they differed, the service would query tables that
  // do not exist.
  Shop(ps::Shape shape, std::string_view hint, std::string prefix = "ps_")
      : ps::TestShop(shape, hint, prefix), svc(NewService(live.db(), prefix)) {}
};

// A small clothes shop in English (1), French (2) and inactive German (3).
void addCatalog(ps::Batch& b) {
  b.Add(ps::Lang{.id = 2, .name = "Français", .iso_code = "fr", .language_code = ""});
  b.Add(ps::Lang{
      .id = 3, .name = "Deutsch", .iso_code = "de", .language_code = "de-de", .active = false});

  // With in_shop false the category is attached to shop 2 instead of shop 1, so it exists and is
  // active but must not show in shop 1.
  struct Cat {
    std::int64_t id, parent;
    bool active;
    std::int64_t position;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> names;  // language, name, slug
    bool in_shop = true;
  };
  // Several rows are hidden in a way of their own: 7 is inactive and takes its active child 8 with
  // it, 9 belongs to the other shop, and 10 has no English name, which hides 11 from the English
  // menu too. For 10 the German name is added before the French one, yet the fallback has to
  // choose French, the lower language id.
  const std::vector<Cat> cats = {
      {3, 2, true, 0, {{1, "Clothes", "clothes"}, {2, "Vêtements", "vetements"}}},
      {4, 3, true, 1, {{1, "Women", "women"}}},
      {5, 3, true, 0, {{1, "Men", "men"}}},
      {6, 2, true, 1, {{1, "Accessories", "accessories"}}},
      {7, 2, false, 2, {{1, "Hidden", "hidden"}}},
      {8, 7, true, 0, {{1, "Under hidden", "under-hidden"}}},
      {9, 2, true, 3, {{1, "Elsewhere", "elsewhere"}}, false},
      {10, 2, true, 4, {{3, "Ohne Namen", "ohne-namen"}, {2, "Sans nom", "sans-nom"}}},
      {11, 10, true, 0, {{1, "Below nameless", "below-nameless"}}},
      {20, 2, true, 5, {{1, "Sale", "sale"}}},
  };
  for (const Cat& c : cats) {
    b.Add(ps::Category{
        .id = c.id, .id_parent = c.parent, .active = c.active, .position = c.position});
    for (const auto& [lang, name, slug] : c.names) {
      b.Add(ps::CategoryLang{.id_category = c.id,
                             .id_lang = lang,
                             .name = name,
                             .link_rewrite = slug,
                             .description = "<p>" + name + "</p>"});
    }
    // The shop's own order of each level is kept in category_shop.
    b.Add(ps::CategoryShop{
        .id_category = c.id, .id_shop = c.in_shop ? 1 : 2, .position = c.position});
  }

  // This price of 19.9 differs from the 21.5 in the product_shop row below. Pages and cards are
  // expected to show 21.5, so the price must come from the shop's row.
  b.Add(ps::Product{.id = 12, .id_category_default = 3, .ean13 = "1234567890123", .price = 19.9});
  b.Add(ps::ProductLang{.id_product = 12,
                        .id_lang = 1,
                        .name = "Shirt",
                        .link_rewrite = "shirt",
                        .description = "<p>Long</p>",
                        .description_short = "<p>Short</p>"});
  b.Add(ps::ProductShop{.id_product = 12, .price = 21.5});
  b.Add(ps::Image{.id = 100, .id_product = 12, .position = 1, .cover = 1});
  b.Add(ps::Image{.id = 101, .id_product = 12, .position = 2});

  // No cover image (only another one), default category without an English name.
  b.Add(ps::Product{.id = 13, .id_category_default = 10});
  b.Add(ps::ProductLang{.id_product = 13, .id_lang = 1, .name = "Scarf", .link_rewrite = "scarf"});
  b.Add(ps::ProductShop{.id_product = 13, .price = 5});
  b.Add(ps::Image{.id = 102, .id_product = 13, .position = 1});

  // Not sold in shop 1.
  b.Add(ps::Product{.id = 14, .id_category_default = 3});
  b.Add(ps::ProductLang{.id_product = 14, .id_lang = 1, .name = "Ghost", .link_rewrite = "ghost"});
  b.Add(ps::ProductShop{.id_product = 14, .id_shop = 2});
  // Only in French.
  b.Add(ps::Product{.id = 15, .id_category_default = 3});
  b.Add(ps::ProductLang{.id_product = 15, .id_lang = 2, .name = "Béret", .link_rewrite = "beret"});
  b.Add(ps::ProductShop{.id_product = 15});

  // Disabled by the shop owner, and one sold only through search.
  b.Add(ps::Product{.id = 16, .id_category_default = 3});
  b.Add(ps::ProductLang{.id_product = 16, .id_lang = 1, .name = "Recalled", .link_rewrite = "recalled"});
  b.Add(ps::ProductShop{.id_product = 16, .active = false});
  b.Add(ps::Product{.id = 17, .id_category_default = 3});
  b.Add(ps::ProductLang{.id_product = 17, .id_lang = 1, .name = "Hat", .link_rewrite = "hat"});
  // Hat has a page of its own but gets no card, although it is attached to Clothes like the
  // others.
  b.Add(ps::ProductShop{.id_product = 17, .price = 3, .visibility = "search"});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 16, .position = 0});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 17, .position = 0});

  // Clothes also lists 14 and 15, so the card query itself has to leave out products with no row
  // for the shop or no name in the requested language. Béret shares position 1 with Scarf but is
  // carded only in French.
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 14, .position = 0});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 13, .position = 1});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 15, .position = 1});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 12, .position = 2});
  b.Add(ps::CategoryProduct{.id_category = 10, .id_product = 13, .position = 0});
}

// Sale (20) holds 60 products whose positions repeat, so the id breaks many ties.
constexpr std::int64_t kSaleFirst = 30;
constexpr std::int64_t kSaleCount = 60;
// Scatters the ids over positions 0 to 12. Id 30 gives 210 % 13 = 2 and 31 gives 217 % 13 = 9; ids
// 13 apart share a position, so 43 lands on 2 again.
std::int64_t salePosition(std::int64_t id) {
  return (id * 7) % 13;
}

void addSale(ps::Batch& b) {
  for (std::int64_t id = kSaleFirst; id < kSaleFirst + kSaleCount; ++id) {
    b.Add(ps::Product{.id = id, .id_category_default = 20});
    b.Add(ps::ProductLang{.id_product = id,
                          .id_lang = 1,
                          .name = fmt::format("P{}", id),
                          .link_rewrite = fmt::format("p{}", id)});
    // With the price equal to the id, the paging test can tell that a card's name and price belong
    // to the same product.
    b.Add(ps::ProductShop{.id_product = id, .price = static_cast<double>(id)});
    b.Add(ps::CategoryProduct{.id_category = 20, .id_product = id, .position = salePosition(id)});
  }
}

class CatalogService : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_ = std::make_unique<Shop>(ps::Shape::k821, "catalog");
    ps::Batch b(ps::Shape::k821);
    addCatalog(b);
    addSale(b);
    b.Apply(shop_->db);
  }
  // Runs one service call to its end and returns its result, so that tests can use plain
  // assertions without being coroutines. The awaitable is passed on by move because it cannot be
  // copied.
  template <class T>
  T run(asio::awaitable<T> a) {
    return shop_->live.Run(std::move(a));
  }
  std::unique_ptr<Shop> shop_;
};

// A missing cover or category text is written as a visible mark, but empty descriptions leave only
// their separators. Scarf therefore has three spaces between its slug and its price of 5, around
// two empty fields.
std::string describe(const ProductPageData& p) {
  return fmt::format("{} {} {} {} {} {} {} {} {} {}",
                     p.ID,
                     p.Name,
                     p.Slug,
                     p.ShortDescription,
                     p.Description,
                     p.Price,
                     p.CoverImageID ? std::to_string(*p.CoverImageID) : "no-cover",
                     p.CategoryID,
                     p.CategorySlug.empty() ? "-" : p.CategorySlug,
                     p.CategoryName.empty() ? "-" : p.CategoryName);
}

// An ID that is set wins over the slug: the first case asks for 12 with the slug of 13 and gets
// Shirt. A product whose shop row is absent or inactive is not found, by id or by slug. Scarf's
// category has no English name, so the page keeps its id, 10, and leaves slug and name empty; the
// category page would fall back to another language here.
TEST_F(CatalogService, ProductPage) {
  const struct {
    const char* name;
    ProductPageRequest request;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"by id, slug ignored",
       {.ID = 12, .Slug = "scarf", .LanguageID = 1, .ShopID = 1},
       "12 Shirt shirt <p>Short</p> <p>Long</p> 21.5 100 3 clothes Clothes"},
      {"by slug",
       {.Slug = "shirt", .LanguageID = 1, .ShopID = 1},
       "12 Shirt shirt <p>Short</p> <p>Long</p> 21.5 100 3 clothes Clothes"},
      {"no cover, category unnamed in the language",
       {.ID = 13, .LanguageID = 1, .ShopID = 1},
       "13 Scarf scarf   5 no-cover 10 - -"},
      {"no product_shop row for the shop", {.ID = 14, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"disabled in the shop", {.ID = 16, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"disabled, by slug", {.Slug = "recalled", .LanguageID = 1, .ShopID = 1}, nullptr},
      {"visible only in search: its page still shows",
       {.ID = 17, .LanguageID = 1, .ShopID = 1},
       "17 Hat hat   3 no-cover 3 clothes Clothes"},
      {"other shop", {.ID = 12, .LanguageID = 1, .ShopID = 2}, nullptr},
      {"no row in the language", {.ID = 15, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown id", {.ID = 999, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown slug", {.Slug = "nope", .LanguageID = 1, .ShopID = 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProductPageData> got = run(shop_->svc->GetProductPage(c.request));
    if (c.want == nullptr) {
      // The streamed message is evaluated only if the assertion fails, which is just when got
      // holds a value to describe. The same goes for the error text in the other branch.
      ASSERT_FALSE(got.has_value()) << describe(*got);
      EXPECT_TRUE(got.error().IsNotFound()) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(describe(*got), c.want);
    }
  }
}

// Writes the cards in the order returned and adds " next" if another page follows. Page is left
// out, so the paging test checks it separately.
std::string describe(const CategoryPageData& c) {
  std::string out = fmt::format("{} {} {} {} [", c.ID, c.Name, c.Slug, c.Description);
  for (const CategoryProductCard& p : c.Products) {
    out += fmt::format("{}:{}:{}:{}:{}:{}:{}:{};",
                       p.ID,
                       p.Name,
                       p.Slug,
                       p.Price,
                       p.Description,
                       p.EAN13,
                       p.CoverImageID ? std::to_string(*p.CoverImageID) : "-",
                       p.URL);
  }
  return out + "]" + (c.HasNextPage ? " next" : "");
}

// The heading and the cards choose their language separately. By id, a category with no name in
// the requested language is shown in another one. By slug, only the requested language is
// searched, so clothes is not found in French although vetements is. A category without cards is
// still a page, but one that is inactive or not attached to the shop is not found.
TEST_F(CatalogService, CategoryPage) {
  const struct {
    const char* name;
    CategoryPageRequest request;
    const char* want;  // nullptr: not found
  } cases[] = {
      // Ghost (no shop row), Béret (no English row), Recalled (disabled) and Hat (search only)
      // are not carded; Scarf before Shirt by position; Shirt with its cover image.
      {"by id",
       {.ID = 3, .Slug = "sale", .LanguageID = 1, .ShopID = 1},
       "3 Clothes clothes <p>Clothes</p> [13:Scarf:scarf:5:::-:;12:Shirt:shirt:21.5:<p>Short</p>:"
       "1234567890123:100:;]"},
      {"by slug",
       {.Slug = "vetements", .LanguageID = 2, .ShopID = 1},
       "3 Vêtements vetements <p>Vêtements</p> [15:Béret:beret:0:::-:;]"},
      // Shown in its lowest-numbered language, cards still in the requested one.
      {"any-language fallback",
       {.ID = 10, .LanguageID = 1, .ShopID = 1},
       "10 Sans nom sans-nom <p>Sans nom</p> [13:Scarf:scarf:5:::-:;]"},
      {"no cards", {.ID = 5, .LanguageID = 1, .ShopID = 1}, "5 Men men <p>Men</p> []"},
      {"not attached to the shop", {.ID = 3, .LanguageID = 1, .ShopID = 7}, nullptr},
      {"attached to another shop only", {.ID = 9, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"disabled", {.ID = 7, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"disabled, by slug", {.Slug = "hidden", .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown id", {.ID = 999, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown slug", {.Slug = "nope", .LanguageID = 1, .ShopID = 1}, nullptr},
      {"slug of another language", {.Slug = "clothes", .LanguageID = 2, .ShopID = 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CategoryPageData> got = run(shop_->svc->GetCategoryPage(c.request));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << describe(*got);
      EXPECT_TRUE(got.error().IsNotFound()) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(describe(*got), c.want);
    }
  }
}

TEST_F(CatalogService, CategoryCardsComeInPagesOf48ByPositionThenID) {
  std::vector<std::pair<std::int64_t, std::int64_t>> order;  // position, id
  for (std::int64_t id = kSaleFirst; id < kSaleFirst + kSaleCount; ++id) {
    order.emplace_back(salePosition(id), id);
  }
  // Pairs sort by position and then by id, which is the order the service must return. With 60
  // products on 13 positions, many places are decided by the id alone.
  std::sort(order.begin(), order.end());
  auto slice = [&order](std::size_t from, std::size_t to) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = from; i < to && i < order.size(); ++i) {
      ids.push_back(order[i].second);
    }
    return ids;
  };

  // Pages below 1 are reported as page 1, while a page past the end keeps its number and is empty.
  // The largest page number is tried because an offset of (page - 1) * 48 does not fit in 64 bits.
  // Page 2 holds the remaining 12 of 60 cards.
  const struct {
    std::int64_t page;
    std::vector<std::int64_t> want;
    bool next;
    std::int64_t shown;
  } cases[] = {
      {1, slice(0, 48), true, 1},
      {0, slice(0, 48), true, 1},   // below 1 is the first page
      {-5, slice(0, 48), true, 1},
      {2, slice(48, 60), false, 2},  // the last page
      {3, {}, false, 3},             // past the end
      {std::numeric_limits<std::int64_t>::max(), {}, false,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Result<CategoryPageData> got = run(
        shop_->svc->GetCategoryPage({.ID = 20, .LanguageID = 1, .ShopID = 1, .Page = c.page}));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::int64_t> ids;
    for (const auto& card : got->Products) {
      ids.push_back(card.ID);
      EXPECT_EQ(card.Name, fmt::format("P{}", card.ID));
      EXPECT_EQ(card.Price, static_cast<double>(card.ID));
    }
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(got->HasNextPage, c.next);
    EXPECT_EQ(got->Page, c.shown);
  }

  // Exactly one full page: no next page.
  shop_->Exec("DELETE FROM ps_category_product WHERE id_category = 20 AND id_product >= 78");
  // Ids 30 to 77 are left, exactly 48 products. A full page alone must not announce a next one;
  // that takes a 49th card. The request leaves Page at its default, which has to mean the first
  // page.
  Result<CategoryPageData> full =
      run(shop_->svc->GetCategoryPage({.ID = 20, .LanguageID = 1, .ShopID = 1}));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->Products.size(), 48u);
  EXPECT_FALSE(full->HasNextPage);
}

// Declared ahead of its definition because the multistore test below already prints menus with it.
std::string describe(const std::vector<MenuItem>& items);

// Two shops, as a multistore installation keeps them: every product and category has one
// translation row per shop (the second shop's names differ), and its own cover image.
TEST_F(CatalogService, EveryLookupReadsThePageShopsTranslations) {
  ps::Batch b(ps::Shape::k821);
  b.Add(ps::Shop{.id = 2, .name = "Second shop"});
  b.Apply(shop_->db);
  // Copies shop 1's rows to shop 2 with a marker: names gain " two" and slugs "-two". A lookup
  // that ignored the shop would show the wrong marker or list things twice. Elsewhere has a
  // category_shop row only for shop 2, so the first copy does not touch it.
  shop_->Exec(
      "INSERT INTO ps_category_shop (id_category, id_shop, position) SELECT id_category, 2, "
      "position FROM ps_category_shop WHERE id_shop = 1;"
      "INSERT INTO ps_category_lang (id_category, id_shop, id_lang, name, description, "
      "link_rewrite) SELECT id_category, 2, id_lang, CONCAT(name, ' two'), description, "
      "CONCAT(link_rewrite, '-two') FROM ps_category_lang WHERE id_shop = 1;"
      "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name, link_rewrite, "
      "description, description_short) SELECT id_product, 2, id_lang, CONCAT(name, ' two'), "
      "CONCAT(link_rewrite, '-two'), description, description_short FROM ps_product_lang "
      "WHERE id_shop = 1");
  // Shop 2 sells Shirt and Scarf at prices of its own, next to Ghost, which had its shop 2 row
  // from the start. The remaining products have no row there and so get no card.
  b.Add(ps::ProductShop{.id_product = 12, .id_shop = 2, .price = 30});
  b.Add(ps::ProductShop{.id_product = 13, .id_shop = 2, .price = 6});
  // Shop 2 shows the other image of the shirt as its cover.
  b.Add(ps::ImageShop{.id_image = 101, .id_product = 12, .id_shop = 2, .cover = 1});
  // Image 100, the cover in shop 1, is known to shop 2 as well but with a NULL cover. A join that
  // ignored the flag could give Shirt a second card or the wrong picture.
  b.Raw("INSERT INTO %simage_shop (id_product, id_image, id_shop, cover) VALUES (12, 100, 2, NULL)");
  b.Apply(shop_->db);

  for (std::int64_t shop : {1, 2}) {
    SCOPED_TRACE(shop);
    const std::string two = shop == 2 ? " two" : "";
    const std::string dash = shop == 2 ? "-two" : "";
    Result<ProductPageData> product =
        run(shop_->svc->GetProductPage({.ID = 12, .LanguageID = 1, .ShopID = shop}));
    ASSERT_TRUE(product.has_value()) << product.error().Message();
    EXPECT_EQ(product->Name, "Shirt" + two);
    EXPECT_EQ(product->CategoryName, "Clothes" + two);
    Result<ProductPageData> by_slug = run(
        shop_->svc->GetProductPage({.Slug = "shirt" + dash, .LanguageID = 1, .ShopID = shop}));
    ASSERT_TRUE(by_slug.has_value()) << by_slug.error().Message();
    EXPECT_EQ(by_slug->ID, 12);

    Result<CategoryPageData> category = run(
        shop_->svc->GetCategoryPage({.Slug = "clothes" + dash, .LanguageID = 1, .ShopID = shop}));
    ASSERT_TRUE(category.has_value()) << category.error().Message();
    EXPECT_EQ(category->Name, "Clothes" + two);
    // Each card once, in the shop's names, with the shop's cover; Ghost is sold in shop 2 only.
    EXPECT_EQ(describe(*category),
              fmt::format("3 Clothes{0} clothes{1} <p>Clothes</p> [{5}13:Scarf{0}:scarf{1}:{2}:::-:;"
                          "12:Shirt{0}:shirt{1}:{3}:<p>Short</p>:1234567890123:{4}:;]",
                          two,
                          dash,
                          shop == 2 ? 6 : 5,
                          shop == 2 ? 30 : 21.5,
                          shop == 2 ? 101 : 100,
                          shop == 2 ? "14:Ghost two:ghost-two:0:::-:;" : ""));

    // Each category once per level; Elsewhere belongs to shop 2 only.
    Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, shop));
    ASSERT_TRUE(menu.has_value()) << menu.error().Message();
    // Argument 2 is Elsewhere, whose position 3 puts it between Accessories at 1 and Sale at 5 in
    // shop 2.
    EXPECT_EQ(describe(*menu),
              fmt::format("Clothes{0}/clothes{1}:0(Men{0}/men{1}:1,Women{0}/women{1}:1),"
                          "Accessories{0}/accessories{1}:0,{2}Sale{0}/sale{1}:0",
                          two,
                          dash,
                          shop == 2 ? "Elsewhere two/elsewhere-two:0," : ""));
  }
}

// Only the first non-empty segment of the path counts. It is trimmed, compared without case, and
// must be the two-letter iso code of a known language, so ///fr/// resolves while en-us and xyz do
// not. The fallback, 77, is no language's id, so it cannot be mistaken for a match.
TEST_F(CatalogService, ResolveLanguageID) {
  constexpr std::int64_t kFallback = 77;
  const struct {
    std::string path;
    std::int64_t want;
  } cases[] = {
      {"/en/3-clothes", 1},
      {"/fr/12-shirt.html", 2},
      {"/de/x", 3},  // inactive languages resolve too
      {"/EN/", 1},
      {"en", 1},
      {"///fr///", 2},
      {"/ fr /x", 2},
      {"/3-clothes", kFallback},  // first segment too long
      {"/xyz/3-clothes", kFallback},
      {"/en-us/3-clothes", kFallback},
      {"/e/x", kFallback},
      {"", kFallback},
      {"/", kFallback},
      {"//", kFallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(shop_->svc->ResolveLanguageID(c.path, kFallback)), c.want) << c.path;
    // The lookup alone tells a language segment from one that only looks like it.
    const std::optional<std::int64_t> found = run(shop_->svc->LookupLanguageID(c.path));
    EXPECT_EQ(found.value_or(kFallback), c.want) << c.path;
  }
}

// No table has this prefix, so the query fails. Resolving a language hides that and returns the
// fallback, 5, where a working lookup would have given 1 for English.
TEST_F(CatalogService, ResolveLanguageIDSwallowsDatabaseErrors) {
  auto broken = NewService(shop_->live.db(), "missing_");
  EXPECT_EQ(run(broken->ResolveLanguageID("/en/3-clothes", 5)), 5);
}

TEST_F(CatalogService, LookupErrorsComeBackUnchanged) {
  auto broken = NewService(shop_->live.db(), "missing_");
  // Gets the database's own message for a missing product table. The service must return exactly
  // this text with nothing put in front, so the comparison also relies on missing_product being
  // the table its query fails on.
  Result<store::Rows> direct = run(shop_->live.db()->Query("SELECT 1 FROM missing_product"));
  ASSERT_FALSE(direct.has_value());

  Result<ProductPageData> product = run(broken->GetProductPage({.ID = 12, .LanguageID = 1}));
  ASSERT_FALSE(product.has_value());
  EXPECT_FALSE(product.error().IsNotFound());
  EXPECT_EQ(product.error().Message(), direct.error().Message());

  Result<CategoryPageData> category =
      run(broken->GetCategoryPage({.ID = 3, .LanguageID = 1, .ShopID = 1}));
  ASSERT_FALSE(category.has_value());
  EXPECT_FALSE(category.error().IsNotFound());
  EXPECT_NE(category.error().Message().find("missing_category"), std::string::npos)
      << category.error().Message();

  // A card query failure fails the whole page.
  shop_->Exec("DROP TABLE ps_category_product");
  Result<CategoryPageData> cards =
      run(shop_->svc->GetCategoryPage({.ID = 3, .LanguageID = 1, .ShopID = 1}));
  ASSERT_FALSE(cards.has_value());
  EXPECT_NE(cards.error().Message().find("ps_category_product"), std::string::npos)
      << cards.error().Message();
}

// Callers may add context without losing the not-found mark. Each Wrap goes in front of the text
// so far, so the last one added is read first.
TEST_F(CatalogService, NotFoundIsRecognisedThroughWrapping) {
  Result<ProductPageData> got = run(shop_->svc->GetProductPage({.ID = 999, .LanguageID = 1}));
  ASSERT_FALSE(got.has_value());
  const Error wrapped = got.error().Wrap("load product").Wrap("product page");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.Message(), "product page: load product: " + got.error().Message());
}

// "Name:depth(children)" for a menu, to compare whole trees at once.
std::string describe(const std::vector<MenuItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& m = items[i];
    out += fmt::format("{}{}/{}:{}", i == 0 ? "" : ",", m.Name, m.Slug, m.Depth);
    if (!m.Children.empty()) {
      out += "(" + describe(m.Children) + ")";
    }
    // URL is not in the string, so it is checked here, and through the recursion at every level.
    EXPECT_TRUE(m.URL.empty());
  }
  return out;
}

// Home's children in the shop's order (Clothes 0, Accessories 1, Sale 5; Men 0, Women 1).
constexpr std::string_view kFullMenu =
    "Clothes/clothes:0(Men/men:1,Women/women:1),Accessories/accessories:0,Sale/sale:0";
// The same menu started one level higher, at category 1. Home becomes the top entry and the depths
// below it grow by one: Clothes goes from 0 to 1, Men from 1 to 2.
constexpr std::string_view kFromRoot =
    "Home/home:0(Clothes/clothes:1(Men/men:2,Women/women:2),Accessories/accessories:1,"
    "Sale/sale:1)";

// A hidden category takes its whole subtree with it: 8 is active but lies below inactive 7, and 11
// has an English name but lies below 10, which has none. The menu does not fall back to another
// language as the category page does. In French, Clothes therefore has no children, since Men and
// Women are named only in English.
TEST_F(CatalogService, MenuHidesInactiveUnattachedAndUnnamedSubtrees) {
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_EQ(describe(*menu), kFullMenu);
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].ID, 3);
  EXPECT_EQ((*menu)[0].ParentID, 2);
  EXPECT_EQ((*menu)[0].Children[1].ID, 4);

  // Below the unnamed-in-English category 10 lies nothing with a French name.
  Result<std::vector<MenuItem>> french = run(shop_->svc->GetCategoryMenu(2, 1));
  ASSERT_TRUE(french.has_value()) << french.error().Message();
  EXPECT_EQ(describe(*french), "Vêtements/vetements:0,Sans nom/sans-nom:0");
}

// Only category_shop is changed; the category table keeps its old positions. An order read from
// there would still put Accessories second.
TEST_F(CatalogService, MenuOrdersEachLevelByTheShopsPositionsThenName) {
  // Accessories moved to the end; Sale now shares Clothes' position and Women shares Men's, so
  // their names decide.
  shop_->Exec(
      "UPDATE ps_category_shop SET position = 9 WHERE id_category = 6;"
      "UPDATE ps_category_shop SET position = 0 WHERE id_category = 20;"
      "UPDATE ps_category_shop SET position = 7 WHERE id_category IN (4, 5)");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_EQ(describe(*menu),
            "Clothes/clothes:0(Men/men:1,Women/women:1),Sale/sale:0,Accessories/accessories:0");
}

// The start is looked for in this order: the shop's own id_category, PS_HOME_CATEGORY,
// PS_ROOT_CATEGORY, then category 1. A setting that is absent, empty, zero, negative or not a
// number passes the choice on. An id that is usable but matches no category does not: 999 gives an
// empty menu without an error. Starting at 3 lists Men and Women at depth 0.
TEST_F(CatalogService, MenuStartsBelowTheShopsHomeCategory) {
  const struct {
    const char* name;
    std::int64_t shop_home;  // ps_shop.id_category of shop 1
    const char* home;        // SQL value of PS_HOME_CATEGORY; nullptr deletes the row
    const char* root;        // SQL value of PS_ROOT_CATEGORY; nullptr deletes the row
    std::string_view want;
  } cases[] = {
      {"the shop's home", 2, "'3'", "'1'", kFullMenu},
      {"the shop's own home wins", 3, "'2'", "'1'", "Men/men:0,Women/women:0"},
      {"no shop home: PS_HOME_CATEGORY", 0, "'3'", "'1'", "Men/men:0,Women/women:0"},
      {"then PS_ROOT_CATEGORY", 0, nullptr, "'1'", kFromRoot},
      {"unusable home setting", 0, "'abc'", "'2'", kFullMenu},
      {"nothing usable: category 1", 0, "''", nullptr, kFromRoot},
      {"nothing usable, zero and negative", 0, "'0'", "'-2'", kFromRoot},
      {"unknown category", 999, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so the rows of the case before are removed, and a setting is
    // put back only if this case has a value for it.
    shop_->Exec(fmt::format("UPDATE ps_shop SET id_category = {} WHERE id_shop = 1;"
                            "DELETE FROM ps_configuration WHERE name IN ('PS_HOME_CATEGORY', "
                            "'PS_ROOT_CATEGORY')",
                            c.shop_home));
    for (const auto& [key, value] : {std::pair{"PS_HOME_CATEGORY", c.home},
                                     std::pair{"PS_ROOT_CATEGORY", c.root}}) {
      if (value != nullptr) {
        shop_->Exec(
            fmt::format("INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
                        "('{}', {}, NOW(), NOW())",
                        key,
                        value));
      }
    }
    Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
    ASSERT_TRUE(menu.has_value()) << menu.error().Message();
    EXPECT_EQ(describe(*menu), c.want);
  }
}

TEST_F(CatalogService, MenuEmptyWithoutActiveCategories) {
  // Home is switched off too, only category 1 stays active. An inactive start gives an empty menu,
  // not an error.
  shop_->Exec("UPDATE ps_category SET active = 0 WHERE id_category > 1");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_TRUE(menu->empty());
}

TEST_F(CatalogService, MenuListsACategoryOnceWhateverOtherShopsCallIt) {
  // Another shop's translation row of Clothes must neither duplicate it nor its children.
  shop_->Exec(
      "INSERT INTO ps_category_lang (id_category, id_shop, id_lang, name, link_rewrite) VALUES "
      "(3, 2, 1, 'Clothing', 'clothing')");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_EQ(describe(*menu), kFullMenu);
}

// Clothes is a child of Home and now also its parent, so the walk from 2 reaches 3 and then 2
// again. As the query itself succeeds, the service has to notice the loop; following the child ids
// round it would never end.
TEST_F(CatalogService, MenuFailsOnACycleThroughTheRoot) {
  // Home hung below one of its own children: the database stops the recursion after its
  // iteration limit with a warning only, leaving rows that loop.
  shop_->Exec("UPDATE ps_category SET id_parent = 3 WHERE id_category = 2");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_FALSE(menu.has_value()) << describe(*menu);
  EXPECT_EQ(menu.error().Message(), "category tree has a cycle through the root category");
  EXPECT_FALSE(menu.error().IsNotFound());
}

// Covers two points of failure. Without category_shop, the message must equal that of a direct
// query on the same table. With a prefix no table has, the call fails at its first query, and the
// error has to name a table with that prefix.
TEST_F(CatalogService, MenuErrorsComeBackUnchanged) {
  shop_->Exec("DROP TABLE ps_category_shop");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_FALSE(menu.has_value());
  Result<store::Rows> direct = run(shop_->live.db()->Query("SELECT 1 FROM ps_category_shop"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(menu.error().Message(), direct.error().Message());
  EXPECT_FALSE(menu.error().IsNotFound());

  auto broken = NewService(shop_->live.db(), "missing_");
  Result<std::vector<MenuItem>> root = run(broken->GetCategoryMenu(1, 1));
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().Message().find("missing_"), std::string::npos) << root.error().Message();
}

}  // namespace
}  // namespace tessary::catalog

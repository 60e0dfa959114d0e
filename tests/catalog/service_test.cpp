#include "catalog/service.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
  Shop(ps::Shape shape, std::string_view hint, std::string prefix = "ps_")
      : ps::TestShop(shape, hint, prefix), svc(NewService(live.db(), prefix)) {}
};

// A small clothes shop in English (1), French (2) and inactive German (3).
void addCatalog(ps::Batch& b) {
  b.Add(ps::Lang{.id = 2, .name = "Français", .iso_code = "fr", .language_code = ""});
  b.Add(ps::Lang{
      .id = 3, .name = "Deutsch", .iso_code = "de", .language_code = "de-de", .active = false});

  struct Cat {
    std::int64_t id, parent;
    bool active;
    std::int64_t position;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> names;  // language, name, slug
    bool in_shop = true;
  };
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
    b.Add(ps::CategoryShop{.id_category = c.id, .id_shop = c.in_shop ? 1 : 2});
  }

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

  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 14, .position = 0});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 13, .position = 1});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 15, .position = 1});
  b.Add(ps::CategoryProduct{.id_category = 3, .id_product = 12, .position = 2});
  b.Add(ps::CategoryProduct{.id_category = 10, .id_product = 13, .position = 0});
}

// Sale (20) holds 60 products whose positions repeat, so the id breaks many ties.
constexpr std::int64_t kSaleFirst = 30;
constexpr std::int64_t kSaleCount = 60;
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
  template <class T>
  T run(asio::awaitable<T> a) {
    return shop_->live.Run(std::move(a));
  }
  std::unique_ptr<Shop> shop_;
};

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
      {"other shop", {.ID = 12, .LanguageID = 1, .ShopID = 2}, nullptr},
      {"no row in the language", {.ID = 15, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown id", {.ID = 999, .LanguageID = 1, .ShopID = 1}, nullptr},
      {"unknown slug", {.Slug = "nope", .LanguageID = 1, .ShopID = 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProductPageData> got = run(shop_->svc->GetProductPage(c.request));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << describe(*got);
      EXPECT_TRUE(got.error().IsNotFound()) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(describe(*got), c.want);
    }
  }
}

std::string describe(const CategoryPageData& c) {
  std::string out = fmt::format("{} {} {} {} [", c.ID, c.Name, c.Slug, c.Description);
  for (const CategoryProductCard& p : c.Products) {
    out += fmt::format(
        "{}:{}:{}:{}:{}:{}:{};", p.ID, p.Name, p.Slug, p.Price, p.Description, p.EAN13, p.URL);
  }
  return out + "]";
}

TEST_F(CatalogService, CategoryPage) {
  const struct {
    const char* name;
    CategoryPageRequest request;
    const char* want;  // nullptr: not found
  } cases[] = {
      // Ghost (no shop row) and Béret (no English row) are not carded; Scarf before Shirt by
      // position.
      {"by id",
       {.ID = 3, .Slug = "sale", .LanguageID = 1, .ShopID = 1},
       "3 Clothes clothes <p>Clothes</p> [13:Scarf:scarf:5:::;12:Shirt:shirt:21.5:<p>Short</p>:"
       "1234567890123:;]"},
      {"by slug",
       {.Slug = "vetements", .LanguageID = 2, .ShopID = 1},
       "3 Vêtements vetements <p>Vêtements</p> [15:Béret:beret:0:::;]"},
      // Shown in its lowest-numbered language, cards still in the requested one.
      {"any-language fallback",
       {.ID = 10, .LanguageID = 1, .ShopID = 1},
       "10 Sans nom sans-nom <p>Sans nom</p> [13:Scarf:scarf:5:::;]"},
      {"no cards", {.ID = 5, .LanguageID = 1, .ShopID = 1}, "5 Men men <p>Men</p> []"},
      {"no cards in the shop",
       {.ID = 3, .LanguageID = 1, .ShopID = 7},
       "3 Clothes clothes <p>Clothes</p> []"},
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

TEST_F(CatalogService, CategoryCardsCappedAt48ByPositionThenID) {
  std::vector<std::pair<std::int64_t, std::int64_t>> order;  // position, id
  for (std::int64_t id = kSaleFirst; id < kSaleFirst + kSaleCount; ++id) {
    order.emplace_back(salePosition(id), id);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::int64_t> want;
  for (std::size_t i = 0; i < 48; ++i) {
    want.push_back(order[i].second);
  }

  Result<CategoryPageData> got =
      run(shop_->svc->GetCategoryPage({.ID = 20, .LanguageID = 1, .ShopID = 1}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::int64_t> ids;
  for (const auto& card : got->Products) {
    ids.push_back(card.ID);
    EXPECT_EQ(card.Name, fmt::format("P{}", card.ID));
    EXPECT_EQ(card.Price, static_cast<double>(card.ID));
  }
  EXPECT_EQ(ids, want);
}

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
  }
}

TEST_F(CatalogService, ResolveLanguageIDSwallowsDatabaseErrors) {
  auto broken = NewService(shop_->live.db(), "missing_");
  EXPECT_EQ(run(broken->ResolveLanguageID("/en/3-clothes", 5)), 5);
}

TEST_F(CatalogService, LookupErrorsComeBackUnchanged) {
  auto broken = NewService(shop_->live.db(), "missing_");
  Result<store::Rows> direct = run(shop_->live.db()->Query("SELECT 1 FROM missing_product"));
  ASSERT_FALSE(direct.has_value());

  Result<ProductPageData> product = run(broken->GetProductPage({.ID = 12, .LanguageID = 1}));
  ASSERT_FALSE(product.has_value());
  EXPECT_FALSE(product.error().IsNotFound());
  EXPECT_EQ(product.error().Message(), direct.error().Message());

  Result<CategoryPageData> category = run(broken->GetCategoryPage({.ID = 3, .LanguageID = 1}));
  ASSERT_FALSE(category.has_value());
  EXPECT_FALSE(category.error().IsNotFound());
  EXPECT_NE(category.error().Message().find("missing_category"), std::string::npos)
      << category.error().Message();

  // A card query failure fails the whole page.
  shop_->Exec("DROP TABLE ps_category_product");
  Result<CategoryPageData> cards = run(shop_->svc->GetCategoryPage({.ID = 3, .LanguageID = 1}));
  ASSERT_FALSE(cards.has_value());
  EXPECT_NE(cards.error().Message().find("ps_category_product"), std::string::npos)
      << cards.error().Message();
}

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
    EXPECT_TRUE(m.URL.empty());
  }
  return out;
}

constexpr std::string_view kFullMenu =
    "Home/home:0(Accessories/accessories:1,Clothes/clothes:1(Men/men:2,Women/women:2),"
    "Sale/sale:1)";

TEST_F(CatalogService, MenuHidesInactiveUnattachedAndUnnamedSubtrees) {
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_EQ(describe(*menu), kFullMenu);
  ASSERT_EQ(menu->size(), 1u);
  EXPECT_EQ((*menu)[0].ID, 2);
  EXPECT_EQ((*menu)[0].ParentID, 1);
  EXPECT_EQ((*menu)[0].Children[1].ID, 3);

  Result<std::vector<MenuItem>> french = run(shop_->svc->GetCategoryMenu(2, 1));
  ASSERT_TRUE(french.has_value()) << french.error().Message();
  EXPECT_EQ(describe(*french), "");  // Home has no French name, so nothing below it shows
}

TEST_F(CatalogService, MenuRootFallsBackToOne) {
  const struct {
    const char* setting;  // SQL value of PS_ROOT_CATEGORY; nullptr deletes the row
    std::string_view want;
  } cases[] = {
      {nullptr, kFullMenu},
      {"NULL", kFullMenu},
      {"''", kFullMenu},
      {"'0'", kFullMenu},
      {"'abc'", kFullMenu},
      {"'-2'", kFullMenu},
      {"'2'", "Accessories/accessories:0,Clothes/clothes:0(Men/men:1,Women/women:1),Sale/sale:0"},
      {"'3'", "Men/men:0,Women/women:0"},
      {"'999'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "no row");
    shop_->Exec("DELETE FROM ps_configuration WHERE name = 'PS_ROOT_CATEGORY'");
    if (c.setting != nullptr) {
      shop_->Exec(
          fmt::format("INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
                      "('PS_ROOT_CATEGORY', {}, NOW(), NOW())",
                      c.setting));
    }
    Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
    ASSERT_TRUE(menu.has_value()) << menu.error().Message();
    EXPECT_EQ(describe(*menu), c.want);
  }
}

TEST_F(CatalogService, MenuEmptyWithoutActiveCategories) {
  shop_->Exec("UPDATE ps_category SET active = 0 WHERE id_category > 1");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_TRUE(menu->empty());
}

TEST_F(CatalogService, MenuKeepsDuplicateRowsWithTheirSubtrees) {
  // A second language row for Clothes (one per shop, as multistore shops have) makes the query
  // return Clothes twice, and each of its children once per Clothes row.
  shop_->Exec(
      "INSERT INTO ps_category_lang (id_category, id_shop, id_lang, name, link_rewrite) VALUES "
      "(3, 2, 1, 'Clothing', 'clothing')");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  // Both copies carry the last row's data (by name order: Clothing after Clothes).
  EXPECT_EQ(describe(*menu),
            "Home/home:0(Accessories/accessories:1,"
            "Clothing/clothing:1(Men/men:2,Men/men:2,Women/women:2,Women/women:2),"
            "Clothing/clothing:1(Men/men:2,Men/men:2,Women/women:2,Women/women:2),"
            "Sale/sale:1)");
}

TEST_F(CatalogService, MenuFailsOnACycleThroughTheRoot) {
  // The root hung below Home: the database stops the recursion after its iteration limit with a
  // warning only, leaving rows that loop.
  shop_->Exec("UPDATE ps_category SET id_parent = 2, active = 1 WHERE id_category = 1");
  Result<std::vector<MenuItem>> menu = run(shop_->svc->GetCategoryMenu(1, 1));
  ASSERT_FALSE(menu.has_value()) << describe(*menu);
  EXPECT_EQ(menu.error().Message(), "category tree has a cycle through the root category");
  EXPECT_FALSE(menu.error().IsNotFound());
}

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
  EXPECT_NE(root.error().Message().find("missing_configuration"), std::string::npos);
}

}  // namespace
}  // namespace tessary::catalog

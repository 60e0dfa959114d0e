/*
 * Checks how product and category routes read an ID and a slug out of a request path, decide
 * whether they own it, and build a path from a record. A path is tried against the compiled rule
 * first and then against a looser fallback that reads the last segment, and the case tables show
 * which of the two gives each answer. Expected and actual matches both go through show, so they
 * are compared as text. Other tests cover absent routes, answers kept per thread, combined
 * matchers, and built paths that must match back to their record.
 */
#include "routes/route.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::routes {
namespace {

// Reports a rule that does not compile without stopping the test, since a fatal gtest assertion
// cannot be used in a function that returns a value. The null result tells the caller to stop, so
// check it before use.
std::shared_ptr<const ProductRoute> product(std::string_view rule) {
  auto r = CompileProductRoute(rule);
  if (!r)
    ADD_FAILURE() << "compile " << rule << ": " << r.error().Message();
  return r ? *r : nullptr;
}

std::shared_ptr<const CategoryRoute> category(std::string_view rule) {
  auto r = CompileCategoryRoute(rule);
  if (!r)
    ADD_FAILURE() << "compile " << rule << ": " << r.error().Message();
  return r ? *r : nullptr;
}

struct Want {
  std::int64_t id;
  std::string slug;
};

// The quotes keep a match with an empty slug, shown as 12 "", apart from "no match". This plain
// overload wins over the template below for Want, whose fields are spelled id and slug and would
// not compile there.
std::string show(const std::optional<Want>& w) {
  return w ? std::to_string(w->id) + " \"" + w->slug + "\"" : "no match";
}
// Serves the product and the category match types alike, as both have ID and Slug members.
template <class M>
std::string show(const std::optional<M>& m) {
  return m ? std::to_string(m->ID) + " \"" + m->Slug + "\"" : "no match";
}

// The default rule needs a category segment before the ID. "/men/12-blue-shirt.html" has one, so
// the rule answers with the whole slug "blue-shirt". "/12-blue-shirt.html" has none, so the
// fallback answers, takes the last dashed part for a barcode and leaves "blue". An ID of 0, or one
// too large for 64 bits, is no match by either way.
TEST(RouteMatch, Product) {
  struct Case {
    std::string_view rule, path;
    std::optional<Want> want;
  };
  const Case cases[] = {
      {"", "/en/men/12-shirt.html", Want{12, "shirt"}},
      {"", "/en/12-shirt.html", Want{12, "shirt"}},
      {"", "/men/12-5-shirt.html", Want{12, "shirt"}},  // the combination is not the ID
      // The rule's greedy slug keeps a barcode-like tail; only the fallback drops it.
      {"", "/men/12-blue-shirt.html", Want{12, "blue-shirt"}},
      {"", "/12-blue-shirt.html", Want{12, "blue"}},  // no category segment: fallback only
      {"", "/12-5-blue-shirt-123.html", Want{12, "blue-shirt"}},
      // The content test belongs to the fallback; the rule still claims such paths.
      {"", "/en/Content/5-x.html", Want{5, "x"}},
      {"", "/en/module/blockcart/12-x.html", Want{12, "x"}},
      {"", "/en/content/5-about-us", std::nullopt},
      {"", "/0-shirt.html", std::nullopt},
      {"", "/en/men/0-shirt.html", std::nullopt},
      {"", "/en/3-clothes", std::nullopt},
      {"", "/product/shirt", std::nullopt},
      {"", "/", std::nullopt},
      {"", "", std::nullopt},
      {"", " /12-shirt.html ", Want{12, "shirt"}},  // the fallback trims, the rule does not
      {"", "/en/men/12-shirt.html/", std::nullopt},
      {"/product/{rewrite}", "/product/shirt", std::nullopt},  // carries no ID
      {"/product/{rewrite}", "/en/product/12-shirt.html", Want{12, "shirt"}},
      {"/p/{id_product}-{rewrite}", "/p/7-lamp", Want{7, "lamp"}},
      {"/p/{id_category}-{rewrite}.html", "/p/7-lamp.html", Want{7, "lamp"}},  // via fallback
      {"/p/{id_category}-{rewrite}", "/p/7-lamp", std::nullopt},
      // A name used twice: the later group wins.
      {"/{id}/{id}-{rewrite}", "/1/2-x", Want{2, "x"}},
      {"/{rewrite}/{id}-{rewrite}", "/a/5-b", Want{5, "b"}},
      {"/{id}/{rewrite}/{id}", "/4/a/0", std::nullopt},  // the later group's 0 still overrides
      {"/produit-é/{id}-{rewrite}", "/produit-é/5-chemise", Want{5, "chemise"}},
      {"/produit-é/{id}-{rewrite}", "/produit-e/5-chemise", std::nullopt},
      {"", "/fr/vêtements/5-chemise-bleue.html", Want{5, "chemise-bleue"}},
      {"/{id}.html", "/12.html", Want{12, ""}},
      {"", "/en/men/99999999999999999999-x.html", std::nullopt},  // ID out of range
  };
  for (const Case& c : cases) {
    const auto route = product(c.rule);
    ASSERT_NE(route, nullptr);
    const std::optional<ProductMatch> got = route->MatchInfo(c.path);
    EXPECT_EQ(show(got), show(c.want)) << "rule " << c.rule << " path " << c.path;
    // Owns, Match and MatchInfo have to agree on every path: a path is owned exactly when it
    // yields an ID and a slug, and Match returns that same slug, even an empty one.
    EXPECT_EQ(route->Owns(c.path), c.want.has_value()) << c.path;
    const std::optional<std::string> slug = route->Match(c.path);
    EXPECT_EQ(slug, c.want ? std::optional(c.want->slug) : std::nullopt) << c.path;
  }
}

// The default category rule allows one segment after an optional language, so
// "/en/men/12-shirt.html" fails it and the fallback reads the last segment as 12 and "shirt.html".
// A product page thus counts as a category match too, and whoever asks both kinds must ask the
// product first. Reserved words are compared as whole segments: "brand" blocks the fallback,
// "brands" does not. "/000-clothes" reads as ID 0 and is refused.
TEST(RouteMatch, Category) {
  struct Case {
    std::string_view rule, path;
    std::optional<Want> want;
  };
  const Case cases[] = {
      {"", "/en/3-clothes", Want{3, "clothes"}},
      {"", "/3-clothes", Want{3, "clothes"}},
      {"", "/en-us/3-shoes", Want{3, "shoes"}},
      {"", "/english/3-shoes", Want{3, "shoes"}},  // refused by the rule, taken by the fallback
      {"", "/en/men/12-shirt.html", Want{12, "shirt.html"}},
      {"", "/3-vêtements-été", Want{3, "vêtements-été"}},
      {"", "/000-clothes", std::nullopt},
      {"", "/en/3-clothes/", std::nullopt},
      {"", "/en/content/5-about-us", std::nullopt},
      {"", "/en/brand/3-acme", std::nullopt},
      {"", "/en/supplier/2-fabrikam", std::nullopt},
      {"", "/en/Module/ps_cart/4-x", std::nullopt},
      {"", "/en/brands/3-acme", Want{3, "acme"}},
      {"", " /3-clothes ", Want{3, "clothes"}},
      {"", "3-clothes", Want{3, "clothes"}},
      {"", "/clothes", std::nullopt},
      {"", "/-clothes", std::nullopt},
      {"/c/{id_category}/{rewrite}", "/c/4/shoes", Want{4, "shoes"}},
      {"/c/{id_product}/{rewrite}", "/c/4/shoes", std::nullopt},  // not a category ID
      {"/{id}{-:rewrite}", "/3", std::nullopt},
      {"/{id}{-:rewrite}", "/3-x", Want{3, "x"}},
      {"/cat/{id}.html", "/cat/8.html", Want{8, ""}},
  };
  for (const Case& c : cases) {
    const auto route = category(c.rule);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(show(route->MatchInfo(c.path)), show(c.want))
        << "rule " << c.rule << " path " << c.path;
    EXPECT_EQ(route->Owns(c.path), c.want.has_value()) << c.path;
  }
}

TEST(RouteMatch, AbsentRouteUsesTheDefaultRule) {
  // The pointer types tell the free functions which default rule applies; the null value says that
  // no route was compiled.
  const ProductRoute* noProduct = nullptr;
  const CategoryRoute* noCategory = nullptr;
  // Through the default rule the slug keeps its dashes; the fallback alone would give "blue".
  EXPECT_EQ(show(MatchInfo(noProduct, "/men/12-blue-shirt.html")), "12 \"blue-shirt\"");
  // The fallback refuses any path with a content segment, whatever its case, so an answer here can
  // come only from the default rule, which takes "Content" as the category segment.
  EXPECT_EQ(show(MatchInfo(noProduct, "/en/Content/5-x.html")), "5 \"x\"");
  EXPECT_EQ(show(MatchInfo(noProduct, "/product/shirt")), "no match");
  EXPECT_EQ(show(MatchInfo(noCategory, "/en/3-clothes")), "3 \"clothes\"");
  // Refused twice: the default category rule has no room for a segment between the language and
  // the ID, and the fallback turns away content paths.
  EXPECT_EQ(show(MatchInfo(noCategory, "/en/content/3-x")), "no match");
  EXPECT_EQ(Match(noCategory, "/en/3-clothes"), std::optional<std::string>("clothes"));
  EXPECT_EQ(Match(noProduct, "/x"), std::nullopt);
  EXPECT_TRUE(Owns(noProduct, "/en/men/12-shirt.html"));
  EXPECT_FALSE(Owns(noCategory, "/en/about"));
  // Without a combination or a barcode, their tokens vanish together with their dashes, which
  // leaves "/men/12-shirt.html".
  EXPECT_EQ(BuildPath(noProduct, ProductURLData{.ID = 12, .Slug = "shirt", .CategoryPath = "men"}),
            "/men/12-shirt.html");
  EXPECT_EQ(BuildPath(noCategory, CategoryURLData{.ID = 3, .Slug = "clothes"}), "/3-clothes");
}

// Each thread keeps its last answer per rule: a rule made later (perhaps where an ended one
// lived), another rule, or another path must not get an earlier answer.
TEST(RouteMatch, AnswersStayWithTheirRuleAndPath) {
  // The two rules used below disagree on this path, "blue-shirt" against "blue", so an answer
  // handed to the wrong rule shows up in the slug.
  const std::string path = "/p/12-blue-shirt.html";
  {
    // The inner scope destroys this route before the next one is made, so the next may get the
    // same address. Telling rules apart by address alone would then return the "blue-shirt" stored
    // here.
    const auto ended = product("/p/{id}-{rewrite}.html");
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(show(ended->MatchInfo(path)), "12 \"blue-shirt\"");
  }
  // Only the fallback reads the path for this one, and it stops the slug at the dash.
  const auto later = product("/q/{id}-{rewrite}.html");
  // Same text as the ended rule but compiled anew; it must reach "blue-shirt" again although
  // another rule was made in between.
  const auto again = product("/p/{id}-{rewrite}.html");
  ASSERT_NE(later, nullptr);
  ASSERT_NE(again, nullptr);
  // Within a round the rule changes while the path stays, then the path changes while the rule
  // stays. The second round starts with answers already stored by the first, so a stale one would
  // surface there.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(show(later->MatchInfo(path)), "12 \"blue\"");
    EXPECT_EQ(show(again->MatchInfo(path)), "12 \"blue-shirt\"");
    EXPECT_EQ(show(again->MatchInfo("/p/13-red-vest.html")), "13 \"red-vest\"");
    // A miss has to replace the stored match for the previous path; otherwise this would repeat
    // the 13 from the line before.
    EXPECT_EQ(show(again->MatchInfo("/about")), "no match");
    EXPECT_TRUE(later->Owns(path));
    // Owns is held to the same condition as MatchInfo: the true just given for the other path must
    // not carry over.
    EXPECT_FALSE(later->Owns("/about"));
  }
}

// Calls the fallbacks directly, without a rule. Both read the last segment as digits, a dash and a
// slug that is not empty. The product form also requires ".html", skips a numeric combination and
// drops a last dashed part if some slug remains: "12-5-shirt.html" gives "shirt", while the
// category form keeps all after the first dash, "5-shirt.html". "/12-.html" leaves the product no
// slug but gives the category ".html". Folders such as img are refused as the first segment, so
// "/en/img/3-x" passes.
TEST(RouteMatch, FallbackSegments) {
  struct Case {
    std::string_view path;
    std::optional<Want> product, category;
  };
  const Case cases[] = {
      {"/12-shirt.html", Want{12, "shirt"}, Want{12, "shirt.html"}},
      {"/12-5-shirt.html", Want{12, "shirt"}, Want{12, "5-shirt.html"}},
      {"/12-blue-shirt.html", Want{12, "blue"}, Want{12, "blue-shirt.html"}},
      {"/12-blue-shirt-1234567890123.html",
       Want{12, "blue-shirt"},
       Want{12, "blue-shirt-1234567890123.html"}},
      {"/a/b/3-x", std::nullopt, Want{3, "x"}},
      {"/12-.html", std::nullopt, Want{12, ".html"}},
      {"/12-x.htm", std::nullopt, Want{12, "x.htm"}},
      {"12-x.html", Want{12, "x"}, Want{12, "x.html"}},
      {"/x/", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"/content/12-x.html", std::nullopt, std::nullopt},
      // Files PrestaShop serves itself: a product image is no category page.
      {"/img/p/1/1-large_default.jpg", std::nullopt, std::nullopt},
      {"/img/c/3-category_default.jpg", std::nullopt, std::nullopt},
      {"/themes/classic/assets/img/1-x.png", std::nullopt, std::nullopt},
      {"/modules/ps_banner/img/12-x.html", std::nullopt, std::nullopt},
      {"/upload/3-x", std::nullopt, std::nullopt},
      {"/en/img/3-x", std::nullopt, Want{3, "x"}},  // only the shop's own root folders
      {"/images/3-x", std::nullopt, Want{3, "x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(fallbackProductMatch(c.path)), show(c.product)) << c.path;
    EXPECT_EQ(show(fallbackCategoryMatch(c.path)), show(c.category)) << c.path;
  }
}

// Records each question, to show the order and the early stop.
class RecordingMatcher final : public RouteMatcher {
 public:
  // The log is borrowed, not owned, so the vector must outlive the matcher. Several matchers share
  // one log, and name tells their entries apart.
  RecordingMatcher(bool answer, std::vector<int>* log, int name)
      : answer_(answer), log_(log), name_(name) {}
  bool Owns(std::string_view) const override {
    // Owns is const, but the log lies behind a pointer, so the entry can still be added.
    log_->push_back(name_);
    return answer_;
  }

 private:
  bool answer_;
  std::vector<int>* log_;
  int name_;
};

// A combined matcher owns a path as soon as one of its members does, and asks them in the order
// given.
TEST(RouteOwnership, CombinedMatcher) {
  const auto p = product("");
  const auto c = category("");
  const auto both = CombineMatchers({p, c});
  EXPECT_TRUE(both->Owns("/en/men/12-shirt.html"));
  EXPECT_TRUE(both->Owns("/en/3-clothes"));
  EXPECT_FALSE(both->Owns("/en/content/3-delivery"));
  EXPECT_FALSE(both->Owns("/module/ps_emailsubscription/subscribe"));
  EXPECT_FALSE(both->Owns("/index.php"));

  // A null entry is skipped. It does not stand for the default rule, as a null route does in the
  // free functions, so a list holding just null, like an empty list, owns nothing.
  const auto withGap = CombineMatchers({nullptr, c});
  EXPECT_TRUE(withGap->Owns("/en/3-clothes"));
  EXPECT_FALSE(CombineMatchers({nullptr})->Owns("/en/3-clothes"));
  EXPECT_FALSE(CombineMatchers({})->Owns("/en/3-clothes"));

  // Declared before the matchers that write to it through a pointer, so it is destroyed after
  // them.
  std::vector<int> asked;
  const auto recorded = CombineMatchers({std::make_shared<RecordingMatcher>(false, &asked, 1),
                                         nullptr,
                                         std::make_shared<RecordingMatcher>(true, &asked, 2),
                                         std::make_shared<RecordingMatcher>(true, &asked, 3)});
  EXPECT_TRUE(recorded->Owns("/x"));
  // The first answers false, the null is passed over, the second answers true and ends the search,
  // so 3 is missing from the log.
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

// An ID of 0 is written as nothing, but literal text stays, hence "/-clothes". Inside an affixed
// token the affix goes as well: "/c{-:id}/{rewrite}" with ID 0 gives "/c/shoes". A negative ID is
// written as it is. Slashes around the slug and the language prefix are removed before joining, so
// "/en/" does not double a slash. A product ID token has no value in a category rule and leaves
// "/c/-shoes".
TEST(RouteBuild, Category) {
  struct Case {
    std::string_view rule;
    CategoryURLData data;
    std::string_view want;
  };
  const Case cases[] = {
      {"", {.ID = 3, .Slug = "clothes", .LanguagePrefix = "en"}, "/en/3-clothes"},
      {"", {.ID = 0, .Slug = "clothes"}, "/-clothes"},
      {"", {.ID = 3, .Slug = "/clothes/", .LanguagePrefix = "/en/"}, "/en/3-clothes"},
      {"", {.ID = 3, .Slug = "clothes", .LanguagePrefix = "/"}, "/3-clothes"},
      {"", {}, "/-"},
      {"/{rewrite}", {}, "/"},
      {"/{rewrite}", {.LanguagePrefix = "en"}, "/en/"},
      {"/c/{id_category}-{rewrite}", {.ID = 4, .Slug = "shoes"}, "/c/4-shoes"},
      {"/c/{id_product}-{rewrite}", {.ID = 4, .Slug = "shoes"}, "/c/-shoes"},
      {"/c{-:id}/{rewrite}", {.ID = 0, .Slug = "shoes"}, "/c/shoes"},
      {"/kategorie-ä/{id}", {.ID = 9}, "/kategorie-ä/9"},
      {"/a}b/{id}", {.ID = 5}, "/a}b/5"},
      {"/{id}-{rewrite}", {.ID = 3, .Slug = "a b?c"}, "/3-a b?c"},  // values go in unencoded
      {"/{id}-{rewrite}", {.ID = -2, .Slug = "x"}, "/-2-x"},
  };
  for (const Case& c : cases) {
    const auto route = category(c.rule);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->BuildPath(c.data), c.want) << "rule " << c.rule;
  }
}

// Each token takes its value from the data, and one without a value, such as meta_title or
// supplier, becomes empty and takes its affixes along. With a combination of 5 and a barcode of
// 123 the default rule gives "/en/men/12-5-shirt-123.html". A barcode is trimmed first, so one
// made of spaces disappears with its dash. {categories} adds no separator of its own: "a/b" and 7
// give "/a/b7".
TEST(RouteBuild, Product) {
  struct Case {
    std::string_view rule;
    ProductURLData data;
    std::string_view want;
  };
  const Case cases[] = {
      {"/product/{rewrite}",
       {.ID = 12, .Slug = "shirt", .LanguagePrefix = "/en/"},
       "/en/product/shirt"},
      {"",
       {.ID = 12, .Slug = "shirt", .CategoryPath = "men", .LanguagePrefix = "/en"},
       "/en/men/12-shirt.html"},
      {"",
       {.ID = 12,
        .Slug = "shirt",
        .CategoryPath = "men",
        .ProductAttributeID = 5,
        .EAN13 = "123",
        .LanguagePrefix = "/en"},
       "/en/men/12-5-shirt-123.html"},
      {"", {.ID = 12, .Slug = "shirt"}, "/12-shirt.html"},
      {"", {.ID = 0, .Slug = "shirt", .CategoryPath = "men"}, "/men/-shirt.html"},
      {"",
       {.ID = 12, .Slug = "shirt", .CategoryPath = "/men/shirts/"},
       "/men/shirts/12-shirt.html"},
      {"", {.ID = 12, .Slug = "shirt", .EAN13 = " 123 "}, "/12-shirt-123.html"},
      {"", {.ID = 12, .Slug = "shirt", .EAN13 = "   "}, "/12-shirt.html"},
      {"/{id_product}-{rewrite}", {.ID = 7, .Slug = "lamp"}, "/7-lamp"},
      {"/{id_category}-{rewrite}", {.ID = 7, .Slug = "lamp"}, "/-lamp"},
      {"/{categories}{id}", {.ID = 7, .CategoryPath = "a/b"}, "/a/b7"},
      {"/{meta_title}-{id}", {.ID = 7}, "/-7"},
      {"/{supplier:/}{id}", {.ID = 7, .CategoryPath = "men"}, "/7"},
      {"/produit-é/{id}-{rewrite}", {.ID = 5, .Slug = "chemise"}, "/produit-é/5-chemise"},
  };
  for (const Case& c : cases) {
    const auto route = product(c.rule);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->BuildPath(c.data), c.want) << "rule " << c.rule;
  }
}

// A link the server builds must lead back to the same record.
TEST(RouteBuild, BuiltPathsMatchBack) {
  const auto p = product("");
  const auto c = category("");
  // The last record has no category, so its path is "/fr-ca/1-chemise-été.html". The rule can
  // still match by taking "fr-ca" as the category segment, which keeps the dash in the slug; the
  // fallback alone would return "chemise".
  const ProductURLData products[] = {
      {.ID = 12, .Slug = "shirt", .CategoryPath = "men", .LanguagePrefix = "en"},
      {.ID = 12, .Slug = "blue-shirt", .CategoryPath = "men/shirts", .ProductAttributeID = 5},
      {.ID = 1, .Slug = "chemise-été", .LanguagePrefix = "fr-ca"},
  };
  for (const ProductURLData& d : products) {
    const std::string path = p->BuildPath(d);
    EXPECT_EQ(show(p->MatchInfo(path)), show(std::optional(Want{d.ID, d.Slug}))) << path;
  }
  const CategoryURLData categories[] = {
      {.ID = 3, .Slug = "clothes", .LanguagePrefix = "en"},
      {.ID = 40, .Slug = "summer-dresses"},
  };
  for (const CategoryURLData& d : categories) {
    const std::string path = c->BuildPath(d);
    EXPECT_EQ(show(c->MatchInfo(path)), show(std::optional(Want{d.ID, d.Slug}))) << path;
    // A category link lacks the ".html" that both the product rule and the product fallback
    // require. Were it to match here, the product route would claim category pages.
    EXPECT_EQ(show(p->MatchInfo(path)), "no match") << path;
  }
}

// Rule returns the normalised text, not the input: a blank rule becomes the default of its kind,
// and a missing leading slash is added. Prefix is the literal text before the first brace, so
// "/shop/{id}-{rewrite}.html" gives "/shop/".
TEST(RouteCompile, RuleAndPrefix) {
  struct Case {
    std::string_view rule, wantProductRule, wantProductPrefix, wantCategoryRule;
  };
  const Case cases[] = {
      {"", kDefaultProductRule, "/", kDefaultCategoryRule},
      {"  \t", kDefaultProductRule, "/", kDefaultCategoryRule},
      {"product/{rewrite}", "/product/{rewrite}", "/product/", "/product/{rewrite}"},
      {"/shop/{id}-{rewrite}.html",
       "/shop/{id}-{rewrite}.html",
       "/shop/",
       "/shop/{id}-{rewrite}.html"},
  };
  for (const Case& c : cases) {
    const auto p = product(c.rule);
    const auto k = category(c.rule);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(p->Rule(), c.wantProductRule);
    EXPECT_EQ(p->Prefix(), c.wantProductPrefix);
    EXPECT_EQ(k->Rule(), c.wantCategoryRule);
  }
}

}  // namespace
}  // namespace tessary::routes

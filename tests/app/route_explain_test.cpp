/*
 * Checks the parts of the route explanation one by one, without a database: parsing the arguments,
 * loading the rules, and writing the JSON line for a path. The later tests go through a helper
 * that runs the loading coroutine to its end with a route service that has no database behind it.
 * What it returns, either a set of routes or an error, is then checked directly.
 */
#include "app/route_explain.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tessary::app {
namespace {

// The command tests reach into the codec's and the rules' own helpers to build their cases.
using namespace routes;  // NOLINT(google-build-using-namespace)

// The coroutine makes progress only inside io.run(), so the run has to come before future.get(),
// which would otherwise wait forever. The io context and the service are locals that outlive the
// run.
Result<ExplainRoutes> load(ExplainRequest request) {
  boost::asio::io_context io;
  const routes::Service noDatabase = routes::NewService(nullptr, "ps_");
  auto future = boost::asio::co_spawn(
      io, LoadExplainRoutes(std::move(request), noDatabase), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(Explain, ParseArgs) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> product, category;
    std::vector<std::string> paths;
    std::string error;
  };
  // Options are read up to the first path or a "--", and whatever follows is a path, even
  // "--product-rule". A rule may come as the next argument or after "=". An empty rule is stored
  // as an empty string, which differs from nullopt, the mark of a rule not given.
  const Case cases[] = {
      {{"/a"}, std::nullopt, std::nullopt, {"/a"}, ""},
      {{"--product-rule", "/p/{id}", "/a", "/b"}, "/p/{id}", std::nullopt, {"/a", "/b"}, ""},
      {{"--category-rule=/c/{id}", "--product-rule", "", "/a"}, "", "/c/{id}", {"/a"}, ""},
      {{"--", "--product-rule"}, std::nullopt, std::nullopt, {"--product-rule"}, ""},
      {{"/a", "--product-rule", "x"},
       std::nullopt,
       std::nullopt,
       {"/a", "--product-rule", "x"},
       ""},
      {{}, std::nullopt, std::nullopt, {}, "no path given"},
      {{"--product-rule", "/p"}, std::nullopt, std::nullopt, {}, "no path given"},
      {{"--product-rule"}, std::nullopt, std::nullopt, {}, "option --product-rule needs a rule"},
      {{"--verbose", "/a"}, std::nullopt, std::nullopt, {}, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    auto got = ParseExplainArgs(c.args);
    if (!c.error.empty()) {
      // Stops the test when parsing wrongly succeeds, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ProductRule, c.product);
    EXPECT_EQ(got->CategoryRule, c.category);
    EXPECT_EQ(got->Paths, c.paths);
    // One absent rule is enough to need the database. An empty rule counts as present here,
    // because the optional is tested and not its text.
    EXPECT_EQ(NeedsDatabase(*got), !c.product || !c.category);
  }
}

TEST(Explain, Lines) {
  // The spaces around the category rule are trimmed and a slash is put in front, giving
  // "/{id}-{rewrite}".
  auto routes = load({.ProductRule = "", .CategoryRule = " {id}-{rewrite} "});
  ASSERT_TRUE(routes) << routes.error().Message();
  const std::string rules =
      R"("product_rule":"/{category:/}{id}{-:id_product_attribute}-{rewrite}{-:ean13}.html",)"
      R"("category_rule":"/{id}-{rewrite}"})";
  struct Case {
    std::string_view path;
    std::string want;
  };
  const Case cases[] = {
      {"/en/men/12-shirt.html",
       R"({"path":"/en/men/12-shirt.html","product_match":true,"product_id":12,)"
       R"("product_slug":"shirt","category_match":true,"category_id":12,)"
       R"("category_slug":"shirt.html","owner":"tessary","owned":true,)" +
           rules},
      {"/en/3-clothes",
       R"({"path":"/en/3-clothes","product_match":false,"product_id":0,"product_slug":"",)"
       R"("category_match":true,"category_id":3,"category_slug":"clothes",)"
       R"("owner":"tessary-category","owned":true,)" +
           rules},
      {"/en/content/4-about",
       R"({"path":"/en/content/4-about","product_match":false,"product_id":0,)"
       R"("product_slug":"","category_match":false,"category_id":0,"category_slug":"",)"
       R"("owner":"prestashop","owned":false,)" +
           rules},
      {"/a\"<b>",
       R"({"path":"/a\"\u003cb\u003e","product_match":false,"product_id":0,)"
       R"("product_slug":"","category_match":false,"category_id":0,"category_slug":"",)"
       R"("owner":"prestashop","owned":false,)" +
           rules},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExplainPath(*routes, c.path), c.want);
}

// A rule that is neither given nor readable for want of a database is not an error; the product
// rule becomes the default one.
TEST(Explain, RulesWithoutDatabaseFallBackToDefaults) {
  auto routes = load({.CategoryRule = "/c/{id}"});
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_EQ(routes->Product->Rule(), kDefaultProductRule);
  EXPECT_EQ(routes->Category->Rule(), "/c/{id}");
  EXPECT_TRUE(routes->Owner->Owns("/c/5"));
}

TEST(Explain, RuleErrorsCarryTheStartupWording) {
  struct Case {
    ExplainRequest request;
    std::string want;
  };
  // In the first case both rules are broken and the product error is the one reported, so the
  // product rule is loaded first. The byte FE can never occur in UTF-8, and the message shows it
  // as the text \xfe and not as a raw byte.
  const Case cases[] = {
      {{.ProductRule = "/{id", .CategoryRule = "/{id"},
       "load product route rule: invalid product route rule \"/{id\""},
      {{.ProductRule = "", .CategoryRule = "/{id"},
       "load category route rule: invalid product route rule \"/{id\""},
      {{.ProductRule = "", .CategoryRule = "/\xfe{id}"},
       "load category route rule: compile route rule \"/\\xfe{id}\": invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto routes = load(c.request);
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tessary::app

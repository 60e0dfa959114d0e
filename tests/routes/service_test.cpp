// Loading the rules from a real shop configuration table.

#include "routes/service.hpp"

#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "routes/route.hpp"
#include "store/db.hpp"
#include "support/async.hpp"
#include "support/testdb.hpp"

namespace tessary::routes {
namespace {

using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::RunAsync;

// Runs the route service against test databases holding a shop's configuration table, and checks
// which rule text it loads and which compiled route comes of it. Each test creates a database,
// builds the table under a prefix, fills in rows and passes the DSN to loadAll, which connects
// inside a coroutine and collects three results. The table has to exist before loadAll runs,
// except where its absence is what the test is about. Results are values or errors, so success is
// asserted before one is dereferenced.
std::string configurationTable(std::string_view prefix) {
  return "CREATE TABLE " + std::string(prefix) +
         "configuration ("
         " id_configuration INT(10) UNSIGNED NOT NULL AUTO_INCREMENT,"
         " id_shop_group INT(11) UNSIGNED DEFAULT NULL,"
         " id_shop INT(11) UNSIGNED DEFAULT NULL,"
         " name VARCHAR(254) NOT NULL,"
         " value MEDIUMTEXT,"
         " date_add DATETIME NOT NULL,"
         " date_upd DATETIME NOT NULL,"
         " PRIMARY KEY (id_configuration), KEY name (name), KEY id_shop (id_shop),"
         " KEY id_shop_group (id_shop_group))";
}

// Takes the DSN by value: a coroutine keeps its parameters in its own frame, while a reference
// could dangle across a co_await.
boost::asio::awaitable<Result<std::shared_ptr<store::DB>>> open(std::string dsn) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await store::OpenPresta(executor, "mariadb", dsn);
}

// The outcome of one loadAll run, kept as separate results so that one rule can fail while another
// loads. loadAll overwrites all three starting values.
struct Loaded {
  Result<std::string> productRule = std::string();
  Result<std::shared_ptr<const ProductRoute>> product = nullptr;
  Result<std::shared_ptr<const CategoryRoute>> category = nullptr;
};

boost::asio::awaitable<Loaded> loadAll(std::string dsn, std::string prefix) {
  Loaded out;
  auto db = co_await open(std::move(dsn));
  // Loaded has no place for a connection failure, so it is thrown and cannot be mistaken for a
  // rule error.
  if (!db)
    throw std::runtime_error(db.error().Message());
  const Service service = NewService(*db, std::move(prefix));
  // Fetches the product rule as stored text, before compilation, so that a test can compare the
  // two stages.
  out.productRule = co_await service.loadRouteRule(std::string(kProductRuleKey),
                                                   std::string(kDefaultProductRule));
  out.product = co_await service.LoadProductRoute();
  out.category = co_await service.LoadCategoryRoute();
  (void)(*db)->Close();
  co_return out;
}

TEST(RouteService, LoadsStoredRules) {
  struct Case {
    std::string name;
    std::string rows;  // VALUES for (name, value)
    std::string wantLoaded, wantProduct, wantCategory;
  };
  // The third case shows both stages: " product/{id}-{rewrite} " is loaded with its spaces, then
  // compiled to "/product/{id}-{rewrite}", trimmed and with a leading slash. Its
  // PS_ROUTE_product_rule_x row would surface if names were matched by prefix.
  const Case cases[] = {
      {"no rows",
       "",
       std::string(kDefaultProductRule),
       std::string(kDefaultProductRule),
       std::string(kDefaultCategoryRule)},
      {"blank and null values",
       "('PS_ROUTE_product_rule', ' \\t '), ('PS_ROUTE_category_rule', NULL)",
       std::string(kDefaultProductRule),
       std::string(kDefaultProductRule),
       std::string(kDefaultCategoryRule)},
      {"stored rules, untrimmed until compiled",
       "('PS_ROUTE_product_rule', ' product/{id}-{rewrite} '),"
       " ('PS_ROUTE_category_rule', 'c/{id}-{rewrite}'),"
       " ('PS_ROUTE_product_rule_x', '/wrong/{id}')",
       " product/{id}-{rewrite} ",
       "/product/{id}-{rewrite}",
       "/c/{id}-{rewrite}"},
      {"other keys only",
       "('PS_ROUTE_supplier_rule', 'supplier/{id}-{rewrite}')",
       std::string(kDefaultProductRule),
       std::string(kDefaultProductRule),
       std::string(kDefaultCategoryRule)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = CreateDatabase("routes_load");
    ExecSQL(db, configurationTable("ps_"));
    if (!c.rows.empty()) {
      // Staged through a plain table so that a NULL value stays NULL.
      ExecSQL(db, "CREATE TABLE rows_in (name VARCHAR(254), value MEDIUMTEXT)");
      ExecSQL(db, "INSERT INTO rows_in (name, value) VALUES " + c.rows);
      // Both date columns are NOT NULL without a default, so the copy has to supply them.
      ExecSQL(db,
              "INSERT INTO ps_configuration (name, value, date_add, date_upd) "
              "SELECT name, value, NOW(), NOW() FROM rows_in");
    }
    const Loaded got = RunAsync(loadAll(db.unix_dsn, "ps_"));
    ASSERT_TRUE(got.productRule) << got.productRule.error().Message();
    EXPECT_EQ(*got.productRule, c.wantLoaded);
    ASSERT_TRUE(got.product) << got.product.error().Message();
    EXPECT_EQ((*got.product)->Rule(), c.wantProduct);
    ASSERT_TRUE(got.category) << got.category.error().Message();
    EXPECT_EQ((*got.category)->Rule(), c.wantCategory);
  }
}

TEST(RouteService, UsesTheTablePrefix) {
  const auto db = CreateDatabase("routes_prefix");
  ExecSQL(db, configurationTable("shop1_"));
  ExecSQL(db,
          "INSERT INTO shop1_configuration (name, value, date_add, date_upd) VALUES "
          "('PS_ROUTE_category_rule', '/kat/{id}-{rewrite}', NOW(), NOW())");
  const Loaded got = RunAsync(loadAll(db.tcp_dsn, "shop1_"));
  ASSERT_TRUE(got.category) << got.category.error().Message();
  EXPECT_EQ((*got.category)->Rule(), "/kat/{id}-{rewrite}");
  // The rule has no language part, yet "/en/kat/4-shoes" matches it: the "/en" is passed over,
  // {id} takes 4 and {rewrite} takes "shoes".
  const auto m = (*got.category)->MatchInfo("/en/kat/4-shoes");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 4);
  EXPECT_EQ(m->Slug, "shoes");
}

// Uses one database twice, first without the table and then with a malformed rule in it.
TEST(RouteService, Failures) {
  const auto db = CreateDatabase("routes_fail");
  // No configuration table: a database error is an error, never a silent default.
  const Loaded missing = RunAsync(loadAll(db.unix_dsn, "ps_"));
  ASSERT_FALSE(missing.product);
  EXPECT_NE(missing.product.error().Message().find("doesn't exist"), std::string::npos)
      << missing.product.error().Message();
  ASSERT_FALSE(missing.category);

  ExecSQL(db, configurationTable("ps_"));
  // The stored category rule lacks its last closing brace. No product rule is stored, so the
  // product route still loads from its default and only the category fails.
  ExecSQL(db,
          "INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
          "('PS_ROUTE_category_rule', '/{id}-{rewrite', NOW(), NOW())");
  const Loaded broken = RunAsync(loadAll(db.unix_dsn, "ps_"));
  ASSERT_TRUE(broken.product) << broken.product.error().Message();
  ASSERT_FALSE(broken.category);
  EXPECT_EQ(broken.category.error().Message(), "invalid product route rule \"/{id}-{rewrite\"");
}

}  // namespace
}  // namespace tessary::routes

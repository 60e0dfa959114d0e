// `route explain` reading the rules the command line does not give from a real shop database.

#include "app/route_explain.hpp"

#include <gtest/gtest.h>

#include "prestashop/fixture.hpp"
#include "support/async.hpp"
#include "support/testdb.hpp"

namespace tessary::app {
namespace {

using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::RunAsync;

// The request gives a product rule but no category rule, so just the category rule has to come
// from the configuration table.
TEST(RouteExplain, ReadsMissingRulesFromTheDatabase) {
  const auto db = CreateDatabase("routes_explain");
  ExecSQL(db, prestashop::SchemaSQL(prestashop::Shape::k821));
  // The category rule is stored without a leading slash and is expected back as
  // "/cat/{id}-{rewrite}". The stored product rule is a decoy: if it were used, it would show up
  // in the output in place of the rule from the request.
  ExecSQL(db,
          "INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
          "('PS_ROUTE_category_rule', 'cat/{id}-{rewrite}', NOW(), NOW()),"
          "('PS_ROUTE_product_rule', '/never/used/{id}', NOW(), NOW())");
  const ExplainResult r = RunAsync(RunExplain(
      ExplainRequest{.ProductRule = "/p/{id}-{rewrite}", .Paths = {"/en/cat/3-shoes", "/p/5-x"}},
      ExplainSettings{.DBDialect = "mariadb", .DBDSN = db.unix_dsn, .TablePrefix = "ps_"}));
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  // One line is printed for each path, in the order of the request. The second path matches both
  // rules, and the product rule decides the owner.
  EXPECT_EQ(r.Stdout,
            R"({"path":"/en/cat/3-shoes","product_match":false,"product_id":0,"product_slug":"",)"
            R"("category_match":true,"category_id":3,"category_slug":"shoes",)"
            R"("owner":"tessary-category","owned":true,"product_rule":"/p/{id}-{rewrite}",)"
            R"("category_rule":"/cat/{id}-{rewrite}"})"
            "\n"
            R"({"path":"/p/5-x","product_match":true,"product_id":5,"product_slug":"x",)"
            R"("category_match":true,"category_id":5,"category_slug":"x",)"
            R"("owner":"tessary","owned":true,"product_rule":"/p/{id}-{rewrite}",)"
            R"("category_rule":"/cat/{id}-{rewrite}"})"
            "\n");
}

}  // namespace
}  // namespace tessary::app

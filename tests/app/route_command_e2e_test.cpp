// `tessary route explain` run as the real binary, with a controlled environment and a fresh
// working directory. The database address points at a closed port, so any line printed proves
// that the database was not needed.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Gives each test its own directory under /tmp, so that no file from the caller's working
// directory can influence the binary.
class RouteCommand : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and is
  // copied to dir_ only afterwards. A failed assertion here keeps the test body from running.
  void SetUp() override {
    char pattern[] = "/tmp/tessary-route-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Settings that let the command start. Tests that need a broken environment take a copy and
  // remove an entry from it.
  Env baseEnv() const {
    return {{"PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:9"},
            {"PRESTASHOP_DB_DSN", "root@tcp(127.0.0.1:9)/none"},
            {"PRESTASHOP_COOKIE_KEY", "0123456789abcdef0123456789abcdef"}};
  }

  // Runs the binary with exactly `env` in the test's directory, with empty standard input.
  tessary::e2e::CommandResult run(const std::vector<std::string>& args, const Env& env) const {
    return tessary::e2e::RunCommand(args, env, dir_.string());
  }

  // Empty until SetUp has made the directory; TearDown deletes it with all it holds.
  fs::path dir_;
};

// With both rules on the command line the database is not needed. The empty product rule selects
// the default, which is printed in full, and the category rule gains a leading slash.
TEST_F(RouteCommand, ExplainsPathsWithGivenRules) {
  const tessary::e2e::CommandResult r = run({"route",
                                             "explain",
                                             "--product-rule",
                                             "",
                                             "--category-rule",
                                             "{id}-{rewrite}",
                                             "/en/men/12-shirt.html",
                                             "/en/3-clothes",
                                             "/en/content/1-delivery"},
                                            baseEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string rules =
      R"("product_rule":"/{category:/}{id}{-:id_product_attribute}-{rewrite}{-:ean13}.html",)"
      R"("category_rule":"/{id}-{rewrite}"})"
      "\n";
  // The first path matches both rules, and the product wins the ownership. Its slug is "shirt"
  // because the product rule consumes ".html", while the category rule leaves it in the slug. The
  // last path goes to PrestaShop although it ends in an id and a slug. A rule that does not match
  // prints id 0 and an empty slug, not null.
  EXPECT_EQ(r.out,
            R"({"path":"/en/men/12-shirt.html","product_match":true,"product_id":12,)"
            R"("product_slug":"shirt","category_match":true,"category_id":12,)"
            R"("category_slug":"shirt.html","owner":"tessary","owned":true,)" +
                rules +
                R"({"path":"/en/3-clothes","product_match":false,"product_id":0,)"
                R"("product_slug":"","category_match":true,"category_id":3,)"
                R"("category_slug":"clothes","owner":"tessary-category","owned":true,)" +
                rules +
                R"({"path":"/en/content/1-delivery","product_match":false,"product_id":0,)"
                R"("product_slug":"","category_match":false,"category_id":0,"category_slug":"",)"
                R"("owner":"prestashop","owned":false,)" +
                rules);
}

// Status 2 marks a command line that cannot be understood, status 1 a command that was understood
// but failed.
TEST_F(RouteCommand, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string errPrefix;
  };
  Env noTarget = baseEnv();
  // The proxy target is demanded even though the command only explains paths.
  noTarget.erase("PRESTASHOP_PROXY_TARGET");
  // Both rule errors share the inner text "invalid product route rule", so the prefix alone tells
  // which rule is wrong. An empty rule counts as given; leaving --category-rule out is what sends
  // the command to the closed database port.
  const Case cases[] = {
      {"unclosed product rule",
       {"route", "explain", "--product-rule", "/{id", "--category-rule", "", "/x"},
       baseEnv(),
       1,
       "load product route rule: invalid product route rule \"/{id\"\n"},
      {"unclosed category rule",
       {"route", "explain", "--product-rule", "", "--category-rule", "/c/{id", "/x"},
       baseEnv(),
       1,
       "load category route rule: invalid product route rule \"/c/{id\"\n"},
      {"settings incomplete",
       {"route", "explain", "--product-rule", "", "--category-rule", "", "/x"},
       noTarget,
       1,
       "load config: PRESTASHOP_PROXY_TARGET is required\n"},
      {"rule needed from an unreachable database",
       {"route", "explain", "--product-rule", "", "/x"},
       baseEnv(),
       1,
       "open prestashop db: "},
      {"no path",
       {"route", "explain", "--product-rule", ""},
       baseEnv(),
       2,
       "tessary route explain: no path given\n"},
      {"unknown subcommand", {"route", "list"}, baseEnv(), 2, "usage: tessary route explain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tessary::e2e::CommandResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The SQL layer writes its own diagnostic lines to standard output; no result line may appear.
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    // A prefix is compared because the database error and the usage text go on after it.
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix) << r.err;
  }
}

}  // namespace

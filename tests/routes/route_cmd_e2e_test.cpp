// `tessary route explain` run as the real binary, with a controlled environment and a fresh
// working directory. The database address points at a closed port, so any line printed proves
// that the database was not needed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Outcome {
  // Stays at -1 when the fork or the wait fails, a value no case expects, so such a run cannot
  // pass for a real exit.
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RouteCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tessary-route-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Env baseEnv() const {
    return {{"PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:9"},
            {"PRESTASHOP_DB_DSN", "root@tcp(127.0.0.1:9)/none"},
            {"PRESTASHOP_COOKIE_KEY", "0123456789abcdef0123456789abcdef"}};
  }

  // Runs the binary with exactly `env` in the test's directory; outputs go through files.
  Outcome run(const std::vector<std::string>& args, const Env& env) const {
    const std::string bin = std::string(TESSARY_BINARY_DIR) + "/src/app/tessary";
    // These strings own the bytes argv points to. The list is complete before any pointer is
    // taken, because growing it could move the strings and leave the pointers dangling.
    std::vector<std::string> argStore{bin};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment comes from env alone, so a variable set in the shell that runs the
    // tests cannot supply a setting a case leaves out.
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env)
      envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // Files take the output as it comes, whereas a full pipe would block the child while the
    // parent sits in waitpid without reading.
    const fs::path outPath = dir_ / "stdout", errPath = dir_ / "stderr";

    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      // 126 for a failed setup and 127 for a failed execve differ from the 0, 1 and 2 the tests
      // expect, so a missing binary shows as a wrong status.
      if (out < 0 || err < 0 || in < 0 || chdir(dir_.c_str()) != 0)
        _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(bin.c_str(), argv.data(), envp.data());
      // Reached only if execve fails, since success replaces the process. _exit skips the exit
      // handlers and buffered output copied from the test process.
      _exit(127);
    }
    Outcome r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
      return r;
    // A death by signal maps to 128 plus the signal number, as in shells: an abort, signal 6,
    // gives 134.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
  }

  fs::path dir_;
};

// The blank product rule selects the default, and the category rule given without a leading slash
// is printed with one. The first path matches both kinds and goes to the product owner; the third
// matches neither and is left to prestashop.
TEST_F(RouteCommand, ExplainsPathsWithGivenRules) {
  const Outcome r = run({"route",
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

// Status 1 stands for a bad rule, an incomplete setting or an unreachable database, status 2 for
// wrong usage. With a path given, leaving out --category-rule makes the command open the database;
// the case without a path leaves it out too, but stops at the usage check.
TEST_F(RouteCommand, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string errPrefix;
  };
  Env noTarget = baseEnv();
  noTarget.erase("PRESTASHOP_PROXY_TARGET");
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
    const Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The SQL layer writes its own diagnostic lines to standard output; no result line may appear.
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    // Comparing just the start leaves the variable tail of a database error open. substr clamps to
    // the text's length, so a shorter stderr fails the comparison instead of throwing.
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix) << r.err;
  }
}

}  // namespace

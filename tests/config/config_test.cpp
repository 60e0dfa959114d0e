/*
 * Checks how the settings get from the process environment and a .env file into a Config, and the
 * helpers on that way: the .env reader, DSN building, route prefixes, redaction and path cleaning.
 * A Load case moves into a fresh temporary folder, because Load reads .env from the working
 * directory, then sets its variables, calls Load and compares the fields or the exact error text.
 * loadDotEnv writes what it reads into the process environment, and Load takes it from there.
 * Environment and working directory belong to the whole process, so these cases cannot run side by
 * side in threads.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace tessary::config {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// Tells an unset variable (nullopt) from one set to the empty string, a difference the .env rules
// depend on. The value is copied because a later setenv may invalidate the pointer from getenv.
std::optional<std::string> getEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The proxy target, a cookie key and a shop DSN are enough to load; every other field checked here
// shows what it holds when nothing is set.
TEST(Load, DefaultsWithOnlyTheRequiredSettings) {
  ScopedEnv env;
  TempDir dir;
  ScopedChdir cd(dir.Path());
  env.Set("PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:8081");
  env.Set("PRESTASHOP_COOKIE_KEY", "k");
  env.Set("PRESTASHOP_DB_DSN", "u:p@tcp(127.0.0.1:3306)/shop");

  // The report carries what Config does not: where the PrestaShop version came from, "default"
  // here and "env" once the variable is set.
  LoadReport report;
  const Result<Config> cfg = Load(report);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->AppAddr, ":8080");
  EXPECT_EQ(cfg->MetricsAddr, "127.0.0.1:9464");
  EXPECT_EQ(cfg->AppEnv, "development");
  EXPECT_EQ(cfg->AssetDir, "");
  EXPECT_EQ(cfg->AssetManifestPath, "");
  EXPECT_EQ(cfg->PrestaShopVersion, "1.7.3");
  EXPECT_EQ(report.PrestaShopVersionSource, "default");
  EXPECT_EQ(cfg->PrestaShopDBDialect, "mariadb");
  EXPECT_EQ(cfg->PrestaShopTablePrefix, "ps_");
  EXPECT_EQ(cfg->RouteOwnershipConfig, "/product/");
  EXPECT_EQ(cfg->PrestaShopShopID, "1");
  // Empty is the default itself here: Load leaves the field without a number, unlike the idle
  // limit on the next line. MaxConnections below does the same.
  EXPECT_EQ(cfg->DBMaxOpenConns, "");
  EXPECT_EQ(cfg->DBMaxIdleConns, "2");
  EXPECT_EQ(cfg->DBPoolTimeout, "5s");
  EXPECT_EQ(cfg->PageDBTimeout, "10s");
  EXPECT_EQ(cfg->NavCacheTTL, "30s");
  EXPECT_EQ(cfg->ProxyConnectTimeout, "5s");
  EXPECT_EQ(cfg->ProxyReadTimeout, "60s");
  EXPECT_EQ(cfg->KeepaliveTimeout, "75s");
  EXPECT_EQ(cfg->ClientBodyTimeout, "60s");
  EXPECT_EQ(cfg->SendTimeout, "60s");
  EXPECT_EQ(cfg->ClientMinRate, "500");
  EXPECT_EQ(cfg->MaxConnections, "");
  // APP_DB_DSN is not set, so the application's DSN follows the shop's.
  EXPECT_EQ(cfg->AppDBDSN, "u:p@tcp(127.0.0.1:3306)/shop");
  EXPECT_EQ(cfg->PrestaShopDBDSN, cfg->AppDBDSN);
  EXPECT_EQ(cfg->PrestaShopProjectRoot, "");
  EXPECT_EQ(cfg->PrestaShopBootstrap, "");
}

// Each value contains its own key, so two keys swapped in Load show up at once: APP_ADDR has to
// arrive as " V-APP_ADDR ". Texts that are no number or duration load as well, because Load hands
// such settings on unparsed.
TEST(Load, EveryKeyReachesItsField) {
  ScopedEnv env;
  TempDir dir;
  ScopedChdir cd(dir.Path());
  // Pairs each variable with a pointer to its member, so that one loop can set them all and
  // another can compare them. A new setting that Load takes over unchecked belongs in this list.
  const std::vector<std::pair<std::string, std::string Config::*>> fields = {
      {"APP_ADDR", &Config::AppAddr},
      {"METRICS_ADDR", &Config::MetricsAddr},
      {"APP_ENV", &Config::AppEnv},
      {"APP_DB_DSN", &Config::AppDBDSN},
      {"ASSET_DIR", &Config::AssetDir},
      {"ASSET_MANIFEST_PATH", &Config::AssetManifestPath},
      {"PRESTASHOP_BASE_URL", &Config::PrestaShopBaseURL},
      {"PRESTASHOP_PROXY_TARGET", &Config::PrestaShopProxyTarget},
      {"PRESTASHOP_VERSION", &Config::PrestaShopVersion},
      {"PRESTASHOP_COOKIE_KEY", &Config::PrestaShopCookieKey},
      {"PRESTASHOP_COOKIE_IV", &Config::PrestaShopCookieIV},
      {"PRESTASHOP_COOKIE_NAME", &Config::PrestaShopCookieName},
      {"PRESTASHOP_DB_DSN", &Config::PrestaShopDBDSN},
      {"PRESTASHOP_DB_DIALECT", &Config::PrestaShopDBDialect},
      {"ROUTE_OWNERSHIP_CONFIG", &Config::RouteOwnershipConfig},
      {"PRESTASHOP_SHOP_ID", &Config::PrestaShopShopID},
      {"DB_MAX_OPEN_CONNS", &Config::DBMaxOpenConns},
      {"DB_MAX_IDLE_CONNS", &Config::DBMaxIdleConns},
      {"DB_POOL_TIMEOUT", &Config::DBPoolTimeout},
      {"PAGE_DB_TIMEOUT", &Config::PageDBTimeout},
      {"NAV_CACHE_TTL", &Config::NavCacheTTL},
      {"PROXY_CONNECT_TIMEOUT", &Config::ProxyConnectTimeout},
      {"PROXY_READ_TIMEOUT", &Config::ProxyReadTimeout},
      {"KEEPALIVE_TIMEOUT", &Config::KeepaliveTimeout},
      {"CLIENT_BODY_TIMEOUT", &Config::ClientBodyTimeout},
      {"SEND_TIMEOUT", &Config::SendTimeout},
      {"CLIENT_MIN_RATE", &Config::ClientMinRate},
      {"MAX_CONNECTIONS", &Config::MaxConnections},
  };
  // Values kept exactly: no trimming, no case change.
  for (const auto& [key, field] : fields)
    env.Set(key, " V-" + key + " ");
  // These two are checked at load, so they get values that pass.
  env.Set("PRESTASHOP_TABLE_PREFIX", "V_Prefix_");
  // Only the empty text and "target" pass here, so a " V-" value would make Load fail.
  env.Set("PRESTASHOP_PROXY_HOST", "target");
  LoadReport report;
  const Result<Config> cfg = Load(report);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  for (const auto& [key, field] : fields)
    EXPECT_EQ((*cfg).*field, " V-" + key + " ") << key;
  EXPECT_EQ(cfg->PrestaShopTablePrefix, "V_Prefix_");
  EXPECT_EQ(cfg->PrestaShopProxyHost, "target");
  // PRESTASHOP_VERSION is in the list above, so the version no longer counts as a default.
  EXPECT_EQ(report.PrestaShopVersionSource, "env");
}

// An explicit manifest path wins over the one made from the folder. Without one, manifest.json is
// joined to the folder: a trailing slash is not doubled and a relative folder stays relative.
TEST(Load, ManifestPathDefaultsToTheAssetFolders) {
  struct Case {
    std::string dir, manifest;  // the variables; empty: unset
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},  // the built-in bundle's own manifest
      {"/srv/assets", "", "/srv/assets/manifest.json"},
      {"/srv/assets/", "", "/srv/assets/manifest.json"},
      {"assets", "", "assets/manifest.json"},
      {"/srv/assets", "/etc/tessary/manifest.json", "/etc/tessary/manifest.json"},
      {"", "custom.json", "custom.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.manifest);
    // Made anew in each round, so that a folder or manifest set for one case is not left for the
    // next.
    ScopedEnv env;
    TempDir dir;
    ScopedChdir cd(dir.Path());
    env.Set("PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:8081");
    env.Set("PRESTASHOP_COOKIE_KEY", "k");
    env.Set("PRESTASHOP_DB_DSN", "u:p@tcp(127.0.0.1:3306)/shop");
    if (!c.dir.empty())
      env.Set("ASSET_DIR", c.dir);
    if (!c.manifest.empty())
      env.Set("ASSET_MANIFEST_PATH", c.manifest);
    const Result<Config> cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // The folder itself is kept as given: "/srv/assets/" keeps its slash here, while the manifest
    // path made from it has a single one.
    EXPECT_EQ(cfg->AssetDir, c.dir);
    EXPECT_EQ(cfg->AssetManifestPath, c.want);
  }
}

// The first missing requirement is the one reported: the proxy target, then the cookie
// configuration, then the shop DSN. The cases for later checks therefore set all three first.
TEST(Load, ValidationInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {{}, "PRESTASHOP_PROXY_TARGET is required"},
      {{{"PRESTASHOP_COOKIE_KEY", "k"}, {"PRESTASHOP_DB_DSN", "d"}},
       "PRESTASHOP_PROXY_TARGET is required"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"}}, "prestashop cookie configuration is incomplete"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"}, {"PRESTASHOP_COOKIE_KEY", "k"}},
       "PRESTASHOP_DB_DSN is required"},
      // A root with nothing readable in it still counts as cookie configuration.
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"}, {"PRESTASHOP_PROJECT_ROOT", "/nonexistent/shop"}},
       "PRESTASHOP_DB_DSN is required"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_BOOTSTRAP_PATH", "/nonexistent/shop/config/config.inc.php"}},
       "PRESTASHOP_DB_DSN is required"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"DB_HOST", "h"},
        {"DB_NAME", "n"},
        {"DB_USER", "u"}},
       ""},
      // The table prefix goes into SQL text: only letters, digits and "_" pass.
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"PRESTASHOP_TABLE_PREFIX", "Shop_2024_"}},
       ""},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"PRESTASHOP_TABLE_PREFIX", "ps_; DROP TABLE x; --"}},
       R"(invalid table prefix "ps_; DROP TABLE x; --")"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"DB_PREFIX", "ps`\n"}},
       R"(invalid table prefix "ps`\n")"},
      // Quoted as a Go %q: a control byte as \xHH, printable UTF-8 as it is.
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"DB_PREFIX", "ps\x01\u00e9"}},
       "invalid table prefix \"ps\\x01\u00e9\""},
      // The metrics listener never shares the storefront's port, on any address.
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"METRICS_ADDR", "127.0.0.1:8080"}},
       R"(METRICS_ADDR "127.0.0.1:8080" must not use the port of APP_ADDR ":8080")"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"APP_ADDR", "127.0.0.1:9464"}},
       R"(METRICS_ADDR "127.0.0.1:9464" must not use the port of APP_ADDR "127.0.0.1:9464")"},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"APP_ADDR", "127.0.0.1:9464"},
        {"METRICS_ADDR", ""}},
       ""},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"APP_ADDR", "127.0.0.1:0"},
        {"METRICS_ADDR", "127.0.0.1:0"}},
       ""},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"PRESTASHOP_PROXY_HOST", "target"}},
       ""},
      {{{"PRESTASHOP_PROXY_TARGET", "http://t"},
        {"PRESTASHOP_COOKIE_KEY", "k"},
        {"PRESTASHOP_DB_DSN", "d"},
        {"PRESTASHOP_PROXY_HOST", "client"}},
       R"(PRESTASHOP_PROXY_HOST must be empty or "target", got "client")"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    TempDir dir;
    ScopedChdir cd(dir.Path());
    for (const auto& [k, v] : c.vars)
      env.Set(k, v);
    const Result<Config> cfg = Load();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // loaded result.
      EXPECT_TRUE(cfg) << cfg.error().Message();
    } else {
      // ASSERT ends the test here, because the next line reads error(), which a loaded result does
      // not have.
      ASSERT_FALSE(cfg) << c.error;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

// PRESTASHOP_TABLE_PREFIX comes before DB_PREFIX, and "ps_" is used when neither gives a value.
TEST(Load, TablePrefixAlternatives) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to nothing. The second case shows that a
    // primary set to nothing still gives way to "shop_".
    std::optional<std::string> primary, fallback;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "ps_"},
      {"", "shop_", "shop_"},
      {"a_", "b_", "a_"},
      {std::nullopt, "b_", "b_"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    TempDir dir;
    ScopedChdir cd(dir.Path());
    env.Set("PRESTASHOP_PROXY_TARGET", "http://t");
    env.Set("PRESTASHOP_COOKIE_KEY", "k");
    env.Set("PRESTASHOP_DB_DSN", "d");
    // Asks whether there is a value, not whether it is empty, so that the "" case really sets the
    // variable.
    if (c.primary)
      env.Set("PRESTASHOP_TABLE_PREFIX", *c.primary);
    if (c.fallback)
      env.Set("DB_PREFIX", *c.fallback);
    const Result<Config> cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->PrestaShopTablePrefix, c.want);
  }
}

// A complete DSN is taken as it is and beats the single parts. Among the parts, the PRESTASHOP_DB_
// names beat the DB_ names one by one, so a DSN can mix both.
TEST(Load, DSNsFromAlternativesAndParts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string app, presta;
  };
  // Added to a DSN built from parts only; a complete one, such as "shop", gets nothing appended.
  const std::string tail = "?charset=utf8mb4&parseTime=true&loc=UTC";
  // In the second case the host ph and the name pn beat or stand in for their DB_ forms, while
  // port 3310, user u and the password come from DB_. The password goes in unescaped, with its "@"
  // and ":". The last case shows that the fallback runs one way: APP_DB_DSN does not serve the
  // shop, whose DSN is built from the parts.
  const std::vector<Case> cases = {
      {{{"DB_HOST", "h"}, {"DB_NAME", "n"}, {"DB_USER", "u"}},
       "u:@tcp(h:3306)/n" + tail,
       "u:@tcp(h:3306)/n" + tail},
      {{{"PRESTASHOP_DB_HOST", "ph"},
        {"DB_HOST", "h"},
        {"DB_PORT", "3310"},
        {"PRESTASHOP_DB_NAME", "pn"},
        {"DB_USER", "u"},
        {"DB_PASS", "s@cr:t"}},
       "u:s@cr:t@tcp(ph:3310)/pn" + tail,
       "u:s@cr:t@tcp(ph:3310)/pn" + tail},
      {{{"APP_DB_DSN", "app"}, {"PRESTASHOP_DB_DSN", "shop"}, {"DB_HOST", "h"}}, "app", "shop"},
      {{{"PRESTASHOP_DB_DSN", "shop"}, {"DB_HOST", "h"}, {"DB_NAME", "n"}, {"DB_USER", "u"}},
       "shop",
       "shop"},
      {{{"APP_DB_DSN", "app"}, {"DB_HOST", "h"}, {"DB_NAME", "n"}, {"DB_USER", "u"}},
       "app",
       "u:@tcp(h:3306)/n" + tail},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    TempDir dir;
    ScopedChdir cd(dir.Path());
    env.Set("PRESTASHOP_PROXY_TARGET", "http://t");
    env.Set("PRESTASHOP_COOKIE_KEY", "k");
    for (const auto& [k, v] : c.vars)
      env.Set(k, v);
    const Result<Config> cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->AppDBDSN, c.app);
    EXPECT_EQ(cfg->PrestaShopDBDSN, c.presta);
  }
}

// Without a host, a database name or a user the result is the empty string and not a partial DSN.
// An empty port becomes 3306, and an empty password still leaves its colon, as in
// "u:@tcp(h:3306)/d".
TEST(MysqlDSN, NeedsHostNameAndUser) {
  const std::string tail = "?charset=utf8mb4&parseTime=true&loc=UTC";
  struct Case {
    std::string host, port, db, user, pass, want;
  };
  const std::vector<Case> cases = {
      {"h", "", "d", "u", "", "u:@tcp(h:3306)/d" + tail},
      {"h", "1", "d", "u", "p", "u:p@tcp(h:1)/d" + tail},
      {"", "1", "d", "u", "p", ""},
      {"h", "1", "", "u", "p", ""},
      {"h", "1", "d", "", "p", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysqlDSN(c.host, c.port, c.db, c.user, c.pass), c.want) << c.host << c.db << c.user;
  }
}

TEST(DotEnv, LinesAndPrecedence) {
  ScopedEnv env(
      {"T_A", "T_B", "T_C", "T_D", "T_E", "T_F", "T_G", "T_REAL", "T_EMPTY", "export", "T_CR"});
  TempDir dir;
  // Set before the file is loaded: a variable that already exists is not replaced, even when it is
  // empty.
  env.Set("T_REAL", "from-env");
  env.Set("T_EMPTY", "");
  // T_A stands here twice and the first line wins, because by the second one the variable exists.
  // A "#" after a value belongs to the value; only a line that begins with it, after any blanks,
  // is a comment. The last line has no line break and still counts.
  const std::string path = dir.Write(".env",
                                     "# a comment\n"
                                     "   \n"
                                     "export T_A=\"x\"\n"
                                     "T_A = 'y'\n"
                                     "T_B=a=b\n"
                                     "T_C=v # note\n"
                                     "T_D=\"\"\n"
                                     "no equals sign here\n"
                                     "export\n"
                                     "=no-key\n"
                                     "  T_E  =  '\"mixed\"'  \n"
                                     "T_F=it's \"inner\" \\n $HOME\n"
                                     "T_REAL=from-file\n"
                                     "T_EMPTY=from-file\n"
                                     "T_CR=crlf\r\n"
                                     "  # indented comment=1\n"
                                     "T_G\t=\ttabbed");
  const Result<void> r = loadDotEnv(path);
  // Loading has to succeed although some lines have no equals sign or no key: those are passed
  // over and are not errors.
  ASSERT_TRUE(r) << r.error().Message();
  // T_E loses both layers of quotes, the single and then the double ones. T_F keeps its quotes
  // because they do not enclose the whole value, and neither the backslash nor $HOME is expanded.
  // T_CR loses its carriage return.
  const std::vector<std::pair<const char*, std::optional<std::string>>> want = {
      {"T_A", "x"},
      {"T_B", "a=b"},
      {"T_C", "v # note"},
      {"T_D", ""},
      {"T_E", "mixed"},
      {"T_F", "it's \"inner\" \\n $HOME"},
      {"T_G", "tabbed"},
      {"T_REAL", "from-env"},
      {"T_EMPTY", ""},
      {"T_CR", "crlf"},
      {"export", std::nullopt},
  };
  // Compared as optionals, so T_EMPTY has to be set and empty, while "export", a bare word in the
  // file, must not become a variable.
  for (const auto& [key, value] : want)
    EXPECT_EQ(getEnv(key), value) << key;
}

// The .env line does set APP_ADDR, to the empty string; it is Load that then treats empty as
// missing and takes ":8080".
TEST(DotEnv, EmptyValueCountsAsUnsetForReaders) {
  ScopedEnv env;
  TempDir dir;
  ScopedChdir cd(dir.Path());
  dir.Write(".env",
            "PRESTASHOP_PROXY_TARGET=http://t\nPRESTASHOP_COOKIE_KEY=k\nPRESTASHOP_DB_DSN=d\n"
            "APP_ADDR=\"\"\n");
  const Result<Config> cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->AppAddr, ":8080");
  EXPECT_EQ(cfg->PrestaShopProxyTarget, "http://t");
}

// In the last case the empty value from the environment keeps the file's ":9100" out, and Load
// then keeps that empty value, so the listener stays off.
TEST(Load, EmptyMetricsAddrTurnsTheListenerOff) {
  // Unlike every other setting, an empty METRICS_ADDR is kept as given, from the environment as
  // from .env; only a missing one takes the default.
  const struct {
    std::string env;     // "unset", or the environment's value
    std::string dotenv;  // a line of .env, or nothing
    std::string want;
  } cases[] = {
      {"unset", "", "127.0.0.1:9464"},
      {"", "", ""},
      {"127.0.0.1:0", "", "127.0.0.1:0"},
      {"unset", "METRICS_ADDR=\"\"\n", ""},
      {"unset", "METRICS_ADDR=:9100\n", ":9100"},
      {"", "METRICS_ADDR=:9100\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " / " + c.dotenv);
    ScopedEnv env;
    TempDir dir;
    ScopedChdir cd(dir.Path());
    dir.Write(".env", "PRESTASHOP_PROXY_TARGET=http://t\nPRESTASHOP_COOKIE_KEY=k\n"
                      "PRESTASHOP_DB_DSN=d\n" + c.dotenv);
    // The word "unset" marks a missing variable, because the empty string is itself a value under
    // test here.
    if (c.env != "unset")
      env.Set("METRICS_ADDR", c.env);
    const Result<Config> cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->MetricsAddr, c.want);
  }
}

TEST(DotEnv, Failures) {
  // These are the variables the files below set, or try to set.
  ScopedEnv env({"T_BEFORE", "T_AFTER", "T_NUL"});
  TempDir dir;
  const std::string exact(65536, 'v');
  // An array and not a string literal passed on: the text has a NUL inside, and a plain conversion
  // to std::string would stop there. The size below drops only the NUL at the end.
  static constexpr char kNul[] = "T_BEFORE=1\nT_NUL=a\0b\nT_AFTER=1\n";
  struct Case {
    std::string name, content;
    std::string error;  // after "<path>: "; empty: no error
  };
  // "T_BEFORE=" is 9 bytes, so with 9 taken off the value the line is exactly 65536 bytes and
  // passes; the carriage return of the second case is not counted. "T_AFTER=" with the full value
  // makes 65544 and fails, with a line break at its end or without.
  const std::vector<Case> cases = {
      {"exact", "T_BEFORE=" + exact.substr(9) + "\nT_AFTER=1\n", ""},
      {"exact-crlf", "T_BEFORE=" + exact.substr(9) + "\r\nT_AFTER=1", ""},
      {"long", "T_BEFORE=1\nT_AFTER=" + exact + "\n", "line longer than 65536 bytes"},
      {"long-last", "T_BEFORE=1\nT_AFTER=" + exact, "line longer than 65536 bytes"},
      {"nul", std::string(kNul, sizeof kNul - 1), "invalid argument"},
  };
  // The variables are removed before each case: loadDotEnv does not replace one that exists, so a
  // value left from the case before would hide what this file does.
  for (const Case& c : cases) {
    ::unsetenv("T_BEFORE");
    ::unsetenv("T_AFTER");
    ::unsetenv("T_NUL");
    const std::string path = dir.Write(c.name, c.content);
    const Result<void> r = loadDotEnv(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      // The line after the longest permitted one is read as usual, so nothing of the long line
      // spills into it.
      EXPECT_EQ(getEnv("T_AFTER"), "1") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // A line that is too long fails while the file is read, so the error names the file. A NUL
    // fails only when the variable is set, so that error names the variable.
    const std::string prefix = c.name == "nul" ? "set env T_NUL: " : "scan " + path + ": ";
    EXPECT_EQ(r.error().Message(), prefix + c.error) << c.name;
    // Lines before the failing one have been applied, none after it.
    EXPECT_EQ(getEnv("T_BEFORE"), "1") << c.name;
    // In the "nul" case this shows that reading stops at the failing line; in the long ones
    // T_AFTER is the failing line itself.
    EXPECT_EQ(getEnv("T_AFTER"), std::nullopt) << c.name;
  }
}

// Only a file that is not there counts as nothing to load. Any other failure is reported, with
// "open" or "scan" naming the step that failed.
TEST(DotEnv, MissingUnopenableAndUnreadableFiles) {
  ScopedEnv env;
  TempDir dir;
  EXPECT_TRUE(loadDotEnv(dir.Str() + "/absent"));

  const std::string file = dir.Write("plain", "x");
  // A plain file stands where a folder should be, so this is a different error from a missing file
  // and is not passed over.
  const Result<void> notDir = loadDotEnv(file + "/.env");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "open " + file + "/.env: not a directory");

  std::filesystem::create_directory(dir.Path() / "folder");
  // A directory can be opened for reading; it is the first read that fails, hence "scan" and not
  // "open".
  const Result<void> isDir = loadDotEnv(dir.Str() + "/folder");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Message(), "scan " + dir.Str() + "/folder: is a directory");
}

TEST(Load, DotEnvFromTheWorkingDirectory) {
  ScopedEnv env;
  TempDir dir;
  ScopedChdir cd(dir.Path());
  dir.Write(".env",
            "PRESTASHOP_PROXY_TARGET=http://from-file\n"
            "PRESTASHOP_COOKIE_KEY=file-key\n"
            "PRESTASHOP_DB_DSN=file-dsn\n");
  // Set in both places: the environment's key has to win over the file's.
  env.Set("PRESTASHOP_COOKIE_KEY", "env-key");
  const Result<Config> cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PrestaShopProxyTarget, "http://from-file");
  EXPECT_EQ(cfg->PrestaShopCookieKey, "env-key");
  EXPECT_EQ(cfg->PrestaShopDBDSN, "file-dsn");

  // A .env error ends Load with that error, unwrapped.
  std::filesystem::remove(dir.Path() / ".env");
  // The folder takes the file's name, so the file has to go first. The settings from the first
  // Load are still in the environment, so the second can fail only because of .env itself.
  std::filesystem::create_directory(dir.Path() / ".env");
  const Result<Config> bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "scan .env: is a directory");
}

// The setting is either a JSON object with a list of prefixes or one plain prefix. Whatever does
// not give a non-empty list made up of strings is returned whole, as the single prefix, and not as
// an error.
TEST(RouteOwnership, Parsing) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // The key matches in any letter case, and of two such keys the later one wins, so "/b/" replaces
  // "/a/". Prefixes are kept exactly, blanks and empty ones included, and a plain text is not
  // split at commas.
  const std::vector<Case> cases = {
      {"/product/", {"/product/"}},
      {"/a/,/b/", {"/a/,/b/"}},
      {R"({"product_prefixes":["/p/","/produkt/"]})", {"/p/", "/produkt/"}},
      {R"(  {"Product_Prefixes": ["/p/"], "other": {"x": 1}} )", {"/p/"}},
      {R"({"product_prefixes":[" /x/ ",""]})", {" /x/ ", ""}},
      {R"({"product_prefixes":["/a/"],"PRODUCT_PREFIXES":["/b/"]})", {"/b/"}},
      {R"({"product_prefixes":[]})", {R"({"product_prefixes":[]})"}},
      {R"({"product_prefixes":null})", {R"({"product_prefixes":null})"}},
      {R"({"product_prefixes":"/p/"})", {R"({"product_prefixes":"/p/"})"}},
      {R"({"product_prefixes":["/p/",3]})", {R"({"product_prefixes":["/p/",3]})"}},
      {R"({"product_prefixes":["/p/"]} trailing)", {R"({"product_prefixes":["/p/"]} trailing)"}},
      {"{not json", {"{not json"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    Config cfg;
    // Set directly, without Load: parsing needs only this one field.
    cfg.RouteOwnershipConfig = c.raw;
    EXPECT_EQ(cfg.ParseRouteOwnership(), c.want) << c.raw;
  }
}

TEST(Redaction, SecretsAndDSNPasswords) {
  // An empty secret has no fingerprint, which keeps a missing key apart from one that is set.
  // Otherwise the first 4 bytes of the hash are shown, as 8 hex digits.
  EXPECT_EQ(SecretFingerprint(""), "");
  // SHA-256("abc") begins ba7816bf.
  EXPECT_EQ(SecretFingerprint("abc"), "sha256:ba7816bf");

  // The password may itself hold "@", ":" and "/": in the second DSN it is "p@ss:w/rd", from the
  // first colon to the "@" before tcp. An empty password gets no stars, and without a colon after
  // the user nothing is changed, whatever the socket path holds.
  const std::vector<std::pair<std::string, std::string>> dsns = {
      {"u:p@tcp(h:3306)/d?x=1", "u:***@tcp(h:3306)/d?x=1"},
      {"u:p@ss:w/rd@tcp(h)/d", "u:***@tcp(h)/d"},
      {"u:@tcp(h)/d", "u:@tcp(h)/d"},
      {"u@tcp(h)/d", "u@tcp(h)/d"},
      {"root@unix(/run/my.sock)/d", "root@unix(/run/my.sock)/d"},
      {"u:pw@unix(/run/my.sock)/d", "u:***@unix(/run/my.sock)/d"},
      {"/d", "/d"},
      {"", ""},
  };
  for (const auto& [dsn, want] : dsns)
    EXPECT_EQ(RedactDSN(dsn), want) << dsn;
}

TEST(Paths, LexicalCleaning) {
  // Works on the text alone, so none of these paths has to exist. In "a/../../b" the first ".."
  // cancels a and the second has nothing left to cancel, so it stays. At the root there is nothing
  // above, so "/../a/.." ends as "/".
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},
      {"a//b/./c/", "a/b/c"},
      {"a/../../b", "../b"},
      {"/../a/..", "/"},
      {"/var/www/shop/", "/var/www/shop"},
  };
  for (const auto& [in, want] : clean)
    EXPECT_EQ(cleanPath(in), want) << in;
  // The part after the last slash is dropped before cleaning. In "shop//config/" that part is
  // empty, so the folder itself remains.
  const std::vector<std::pair<std::string, std::string>> dir = {
      {"config.inc.php", "."},
      {"/shop/config/config.inc.php", "/shop/config"},
      {"/config.inc.php", "/"},
      {"shop//config/", "shop/config"},
  };
  for (const auto& [in, want] : dir)
    EXPECT_EQ(dirPath(in), want) << in;
  // Empty parts are skipped and do not add a slash. With nothing but empty parts the result is
  // empty, not the "." that cleanPath gives for an empty path.
  EXPECT_EQ(joinPath({"/shop/", "", "config", "x.php"}), "/shop/config/x.php");
  EXPECT_EQ(joinPath({"", ""}), "");
}

}  // namespace
}  // namespace tessary::config

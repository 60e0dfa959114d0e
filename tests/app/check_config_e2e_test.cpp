// `tessary check-config` run as a real process with a controlled environment and working folder.

#include <array>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "e2e/harness.hpp"
#include "config/test_env.hpp"

namespace tessary::config {
namespace {

using testing::DataFile;
using testing::TempDir;

// Runs `tessary check-config` with exactly `env` ("NAME=value" entries) in `cwd`.
e2e::CommandResult runCheckConfig(const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  const std::string& cwd) {
  // The subcommand comes first and the row's own arguments follow it, as they would be typed after
  // the program name.
  std::vector<std::string> command = {"check-config"};
  command.insert(command.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  for (const std::string& entry : env) {
    // Splits at the first '=' only, so a value may contain more of them. An entry without '='
    // becomes a name with an empty value, since substr(0, npos) is the whole entry. Of two entries
    // with one name, emplace keeps the first.
    const std::size_t eq = entry.find('=');
    vars.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  return e2e::RunCommand(command, vars, cwd);
}

// Builds the form in which check-config prints a key: "sha256:" and the first four digest bytes in
// hex. Tests can then expect a certain key without the key itself being in the output.
std::string fingerprint(std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), d.data(), &len, EVP_sha256(), nullptr);
  // Four bytes at two digits each, plus the terminating NUL.
  char hex[9];
  // The zero padding keeps the length fixed: a byte of 0x0a prints as "0a", not "a".
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  return std::string("sha256:") + hex;
}

// The name real PrestaShop gives the cookie for this version, shop and host.
std::string vectorName(std::string_view version, std::string_view shop, std::string_view host) {
  // The expected names come from recorded vectors and are not computed here, so an error in the
  // name derivation can't cancel itself out in the test.
  const boost::json::value doc = boost::json::parse(DataFile("vectors/prestashop_cookies.json"));
  for (const boost::json::value& v : doc.at("names").as_array()) {
    const boost::json::object& o = v.as_object();
    if (o.at("ps_version").as_string() == version && o.at("constructor_name").as_string() == shop &&
        o.at("http_host").as_string() == host) {
      return std::string(o.at("cookie_name").as_string());
    }
  }
  // Throwing makes a mistyped version, shop or host fail the test by itself instead of comparing
  // against an empty name.
  throw std::runtime_error("no such vector");
}

// parseLine compares this whole list with the keys of the output, so a field that is added,
// removed, renamed or moved fails each test that parses a line until the list is changed too.
const std::vector<std::string> kFieldOrder = {
    "AppAddr",
    "MetricsAddr",
    "AppEnv",
    "AppDBDSN",
    "AssetDir",
    "AssetManifestPath",
    "PrestaShopBaseURL",
    "PrestaShopProxyTarget",
    "PrestaShopVersion",
    "PrestaShopCookieKey",
    "PrestaShopCookieIV",
    "PrestaShopCookieName",
    "PrestaShopDBDSN",
    "PrestaShopDBDialect",
    "PrestaShopTablePrefix",
    "PrestaShopProjectRoot",
    "PrestaShopBootstrap",
    "RouteOwnershipConfig",
    "PrestaShopShopID",
    "DBMaxOpenConns",
    "DBMaxIdleConns",
    "DBPoolTimeout",
    "PageDBTimeout",
    "NavCacheTTL",
    "ShutdownTimeout",
    "ProxyConnectTimeout",
    "ProxyReadTimeout",
    "KeepaliveTimeout",
    "ClientBodyTimeout",
    "SendTimeout",
    "ClientMinRate",
    "MaxConnections",
    "ShopName",
    "ShopEmail",
    "ShopPhone",
    "ProductImageType",
    "CardImageType",
    "PrestaShopLegacyCookieKey",
    "CookieName",
    "PrestaShopVersionSource",
    "CookieKeyError",
};

// The single JSON line of a successful run, with every field a text in the documented order.
boost::json::object parseLine(const e2e::CommandResult& run) {
  // These are EXPECT checks because the ASSERT macros return without a value and can't be used in
  // a function that returns an object.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n');
  // The first newline must also be the last character. For empty output both sides wrap to npos
  // and agree, so the check above is what catches that case.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line expected";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(run.out, ec);
  // The empty object returned here makes later lookups report "<missing>" instead of ending the
  // test program with an exception.
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << run.out;
    return {};
  }
  std::vector<std::string> keys;
  // Boost.JSON iterates an object in insertion order, so the collected keys show the order in
  // which the line was written.
  for (const auto& member : v.as_object()) {
    keys.emplace_back(member.key());
    EXPECT_TRUE(member.value().is_string()) << member.key();
  }
  EXPECT_EQ(keys, kFieldOrder);
  return v.as_object();
}

// Reads one field for comparison. An absent field gives "<missing>", which keeps it apart from a
// field that is present but empty, as CookieKeyError is on success.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
}

// Apart from the proxy target, the project root and the application DSN, nothing is set in the
// environment, so the other values must come from the shop's files or from defaults.
TEST(CheckConfig, ShopInstallationWithSecretsHidden) {
  // The working folder is separate from the shop and stays empty, so no .env file takes part in
  // this run.
  TempDir work;
  TempDir shop;
  const std::string params = DataFile("fixtures/parameters_8.x.php");
  shop.Write("app/config/parameters.php", params);
  // This file defines no constants, so the database, prefix and key values can't come from it.
  shop.Write("config/settings.inc.php", "<?php\n//@deprecated 1.7\n");
  shop.Write("src/Core/Version.php",
             "<?php\nfinal class Version { public const VERSION = '8.2.1'; }");
  // Adjacent literals join into one key. It is used twice: as a fingerprint that must appear and
  // as raw text that must not.
  const std::string newKey =
      "def00000e16dc3edd110696bd3150fe83ed984e7cea0c8e25eca076e8ace3d4d527798e20d01a0331199c916d09b"
      "c"
      "c8ce57d8485a172e33d3580bc014911370c8aa204b5";

  const e2e::CommandResult run =
      runCheckConfig({"--host", "www.shop.example:8080"},
                     {"PRESTASHOP_PROXY_TARGET=http://127.0.0.1:9",
                      "PRESTASHOP_PROJECT_ROOT=" + shop.Str(),
                      "APP_DB_DSN=app:app-secret@tcp(127.0.0.1:3306)/app"},
                     work.Str());
  const boost::json::object o = parseLine(run);
  EXPECT_EQ(text(o, "AppAddr"), ":8080");
  EXPECT_EQ(text(o, "MetricsAddr"), "127.0.0.1:9464");
  // Only the password is replaced; user, address and database stay readable.
  EXPECT_EQ(text(o, "AppDBDSN"), "app:***@tcp(127.0.0.1:3306)/app");
  EXPECT_EQ(text(o, "PrestaShopDBDSN"),
            "shop:***@tcp(db.internal:3307)/shopdb?charset=utf8mb4&parseTime=true&loc=UTC");
  EXPECT_EQ(text(o, "PrestaShopCookieKey"), fingerprint(newKey));
  EXPECT_EQ(text(o, "PrestaShopCookieIV"), fingerprint("Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K"));
  EXPECT_EQ(text(o, "PrestaShopTablePrefix"), "myshop_");
  EXPECT_EQ(text(o, "PrestaShopVersion"), "8.2.1");
  EXPECT_EQ(text(o, "PrestaShopVersionSource"), shop.Str() + "/src/Core/Version.php");
  EXPECT_EQ(text(o, "PrestaShopBootstrap"), shop.Str() + "/config/config.inc.php");
  EXPECT_EQ(text(o, "PrestaShopShopID"), "1");
  // The "ps-s1" in the lookup goes with the default shop id of 1 checked just above.
  EXPECT_EQ(text(o, "CookieName"), vectorName("8.2.1", "ps-s1", "www.shop.example:8080"));
  EXPECT_EQ(text(o, "CookieKeyError"), "");
  const std::string legacyKey = "K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7K7";
  EXPECT_EQ(text(o, "PrestaShopLegacyCookieKey"), fingerprint(legacyKey));
  EXPECT_EQ(text(o, "ProductImageType"), "large_default");
  EXPECT_EQ(text(o, "CardImageType"), "home_default");
  // Searches the entire line, so a secret that slips into an unrelated field is found as well.
  // Standard error needs no search, since parseLine has already required it to be empty.
  for (const std::string& secret :
       {std::string("app-secret"), std::string("p'a"), newKey, legacyKey}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }
}

// Checks where values come from when the shop has only an old settings file or no root at all.
// Both rows carry a cookie key that can't be used, which must still give a successful run with the
// problem reported in CookieKeyError.
TEST(CheckConfig, SourcesAndCookieKeyErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string settings;  // config/settings.inc.php of a 1.6-style root, when not empty
    // Only the fields that matter to the row; the rest are checked just for presence, order and
    // being text.
    std::vector<std::pair<std::string, std::string>> want;
    bool keyError;
  };
  // In the first row the one _COOKIE_KEY_ fills both key fields, and the version falls back to
  // "1.7.3" with source "default". In the second, no --host is given, so the cookie name uses the
  // host of the base URL, and shop id 2 turns the lookup into "ps-s2". Its DSN "u:@tcp(h)/d" has
  // an empty password and is printed unmasked; with no APP_DB_DSN, the application DSN takes the
  // same value.
  const std::vector<Case> cases = {
      {"settings key is no php-encryption key",
       {"PRESTASHOP_PROXY_TARGET=http://shop.example", "PRESTASHOP_DB_DSN=u@tcp(h)/d"},
       "<?php\ndefine('_COOKIE_KEY_', 'legacyKeyOf56Characters');\ndefine('_DB_PREFIX_', "
       "'old_');\n",
       {{"PrestaShopCookieKey", fingerprint("legacyKeyOf56Characters")},
        {"PrestaShopLegacyCookieKey", fingerprint("legacyKeyOf56Characters")},
        {"PrestaShopCookieIV", ""},
        {"PrestaShopTablePrefix", "old_"},
        {"PrestaShopDBDSN", "u@tcp(h)/d"},
        {"PrestaShopVersion", "1.7.3"},
        {"PrestaShopVersionSource", "default"}},
       true},
      {"environment only, no host",
       {"PRESTASHOP_PROXY_TARGET=http://127.0.0.1:9",
        "PRESTASHOP_BASE_URL=https://www.shop.example/",
        "PRESTASHOP_VERSION=8.2.1",
        "PRESTASHOP_SHOP_ID=2",
        "PRESTASHOP_COOKIE_KEY=not-a-key",
        "PRESTASHOP_DB_DSN=u:@tcp(h)/d",
        "DB_MAX_OPEN_CONNS=16",
        "PRESTASHOP_LEGACY_COOKIE_KEY=legacy-from-env",
        "SHOP_NAME=Maison <Test>",
        "CARD_IMAGE_TYPE=small_default"},
       "",
       {{"PrestaShopVersionSource", "env"},
        {"PrestaShopDBDSN", "u:@tcp(h)/d"},
        {"AppDBDSN", "u:@tcp(h)/d"},
        {"DBMaxOpenConns", "16"},
        {"DBMaxIdleConns", "2"},
        {"DBPoolTimeout", "5s"},
        {"PageDBTimeout", "10s"},
        {"NavCacheTTL", "30s"},
        {"ShutdownTimeout", "10s"},
        {"ProxyConnectTimeout", "5s"},
        {"ProxyReadTimeout", "60s"},
        {"PrestaShopLegacyCookieKey", fingerprint("legacy-from-env")},
        {"ShopName", "Maison <Test>"},
        {"CardImageType", "small_default"},
        {"ProductImageType", "large_default"},
        {"CookieName", vectorName("8.2.1", "ps-s2", "www.shop.example")}},
       true},
  };
  for (const Case& c : cases) {
    TempDir work;
    TempDir shop;
    std::vector<std::string> env = c.env;
    // Without a settings text the project root stays unset, so that row runs on its environment
    // alone.
    if (!c.settings.empty()) {
      shop.Write("config/settings.inc.php", c.settings);
      env.push_back("PRESTASHOP_PROJECT_ROOT=" + shop.Str());
    }
    const e2e::CommandResult run = runCheckConfig({}, env, work.Str());
    const boost::json::object o = parseLine(run);
    for (const auto& [key, value] : c.want)
      EXPECT_EQ(text(o, key), value) << c.name << " " << key;
    // Compares presence only: the field must be non-empty exactly when the row expects a key
    // error, whatever its wording.
    EXPECT_EQ(text(o, "CookieKeyError").empty(), !c.keyError) << c.name;
  }
}

// The file fills in what the environment lacks, and the environment wins where both set a name:
// APP_ENV is "production" in the file and "staging" in the process.
TEST(CheckConfig, DotEnvInTheWorkingDirectory) {
  TempDir work;
  work.Write(".env",
             "PRESTASHOP_PROXY_TARGET=http://from-file\n"
             "PRESTASHOP_COOKIE_KEY=k\n"
             "PRESTASHOP_DB_DSN=u@tcp(h)/d\n"
             "APP_ENV=production\n");
  const e2e::CommandResult run = runCheckConfig({}, {"APP_ENV=staging"}, work.Str());
  const boost::json::object o = parseLine(run);
  // This value exists only in the file, so it proves the file was read; without it the staging
  // check would also pass if .env were ignored.
  EXPECT_EQ(text(o, "PrestaShopProxyTarget"), "http://from-file");
  EXPECT_EQ(text(o, "AppEnv"), "staging");
}

// Configuration errors exit with 1 and an exact message, bad arguments with 2 and a usage text.
// Neither may print anything to standard output.
TEST(CheckConfig, FailuresAndUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    bool dotEnvDir;
    int status;
    std::string err;  // exact, or a prefix for usage
  };
  // The first three rows each add the setting the one before lacked, which pins the order of the
  // checks: proxy target, then cookie settings, then database. The second row lacks a database
  // too, yet must report the cookie settings.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, false, 1, "load config: PRESTASHOP_PROXY_TARGET is required\n"},
      {"no cookie settings",
       {"--host", "x"},
       {"PRESTASHOP_PROXY_TARGET=http://t"},
       false,
       1,
       "load config: prestashop cookie configuration is incomplete\n"},
      {"no database",
       {},
       {"PRESTASHOP_PROXY_TARGET=http://t", "PRESTASHOP_COOKIE_KEY=k"},
       false,
       1,
       "load config: PRESTASHOP_DB_DSN is required\n"},
      {".env unreadable", {}, {}, true, 1, "load config: scan .env: is a directory\n"},
      {"unknown argument", {"--bogus"}, {}, false, 2, "usage: "},
      {"host without value", {"--host"}, {}, false, 2, "usage: "},
      {"stray word", {"--host", "h", "extra"}, {}, false, 2, "usage: "},
  };
  for (const Case& c : cases) {
    TempDir work;
    // A directory named .env can't be read as a file even by root, whereas removed permissions
    // would not stop root.
    if (c.dotEnvDir)
      std::filesystem::create_directory(work.Path() / ".env");
    const e2e::CommandResult run = runCheckConfig(c.args, c.env, work.Str());
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The usage text is matched by its start only, so its wording can change without touching this
    // table.
    if (c.status == 2) {
      EXPECT_TRUE(run.err.starts_with(c.err)) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessary::config

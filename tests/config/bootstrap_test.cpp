/*
 * Checks how a Config is completed from the files of a PrestaShop shop, how PHP literals are read
 * out of those files, and how the cookie name follows from version, shop id and host. The
 * bootstrap tests write a small shop into a temporary folder, run Load or bootstrap on it and
 * compare fields; those that go through Load also control the environment and the working folder,
 * because Load reads both. The literal readers and the domain rule are then tested alone on plain
 * text. Cookie names are compared with recorded vectors and with one another.
 */
#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_env.hpp"

namespace tessary::config {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::DataFile;
using testing::TempDir;

// A std::string, not a string_view like the constants below, so that a literal followed by +
// kDSNTail compiles and gives a std::string.
const std::string kDSNTail = "?charset=utf8mb4&parseTime=true&loc=UTC";
// Both parameters fixtures must hold this value: the settings file used next to them defines no
// key, so it can only come from there.
const std::string kNewCookieKey =
    "def00000e16dc3edd110696bd3150fe83ed984e7cea0c8e25eca076e8ace3d4d527798e20d01a0331199c916d09bc"
    "c8ce57d8485a172e33d3580bc014911370c8aa204b5";
// Contains no define at all, so key, IV and prefix have to come from elsewhere when this is the
// settings file.
constexpr std::string_view kSettingsStub = "<?php\n//@deprecated 1.7\n";
// MAJOR_VERSION_STRING also ends in VERSION_STRING with a quoted value; the tests expect 8.2.1, so
// the reader must not take the '8'.
constexpr std::string_view kVersion821 =
    "<?php\nnamespace PrestaShop\\PrestaShop\\Core;\n\nfinal class Version\n{\n"
    "    public const VERSION = '8.2.1';\n    public const MAJOR_VERSION_STRING = '8';\n}\n";
// VERSION refers to another constant instead of holding a quoted literal, so the version search
// has to pass over this file.
constexpr std::string_view kAppKernelDelegating =
    "<?php\nclass AppKernel extends Kernel\n{\n"
    "    public const VERSION = \\PrestaShop\\PrestaShop\\Core\\Version::VERSION;\n}\n";
// Here the constant has no "public" in front, and two longer names containing VERSION follow it;
// the expected result is still 1.7.8.11.
constexpr std::string_view kAppKernel1711 =
    "<?php\nclass AppKernel extends Kernel\n{\n    const VERSION = '1.7.8.11';\n"
    "    const MAJOR_VERSION_STRING = '1.7';\n    const MAJOR_VERSION = 17;\n}\n";
// The second argument is an expression, not a literal, so no version can be read from this define.
constexpr std::string_view kAutoloadDelegating =
    "<?php\nrequire_once __DIR__.'/defines.inc.php';\ndefine('_PS_VERSION_', "
    "AppKernel::VERSION);\n";
constexpr std::string_view kAutoload1730 =
    "<?php\nrequire_once __DIR__.'/defines.inc.php';\ndefine('_PS_VERSION_', '1.7.3.0');\n";

// Settings as Load leaves them before bootstrap: what the environment gave, with the prefix
// default applied.
Config bare(const std::string& root) {
  Config cfg;
  cfg.PrestaShopProjectRoot = root;
  // bootstrap replaces this default when a file names another prefix: cases below turn it into pp_
  // or sp_, while a preset env_ stays.
  cfg.PrestaShopTablePrefix = "ps_";
  return cfg;
}

// Values are pasted in as PHP source, so the caller supplies the quotes: {"secret", "'S'"} becomes
// 'secret' => 'S', while {"database_port", "3307"} becomes a bare number. Keys are quoted here but
// not escaped.
std::string parameters(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string php = "<?php return array (\n  'parameters' => \n  array (\n";
  for (const auto& [k, v] : values)
    php += "    '" + k + "' => " + v + ",\n";
  return php + "  ),\n);\n";
}

// The environment gives only the proxy target and the root. Cookie settings, prefix and DSN must
// come from parameters.php and the version from Version.php, the first place searched.
TEST(Bootstrap, Shop8FromProjectRoot) {
  ScopedEnv env;
  TempDir work;
  TempDir shop;
  // The folder is empty, so Load finds no .env in it. Because cd is declared after work, it is
  // destroyed before the folder object is.
  ScopedChdir cd(work.Path());
  shop.Write("app/config/parameters.php", DataFile("fixtures/parameters_8.x.php"));
  shop.Write("config/settings.inc.php", kSettingsStub);
  shop.Write("src/Core/Version.php", kVersion821);
  shop.Write("app/AppKernel.php", kAppKernelDelegating);
  shop.Write("config/autoload.php", kAutoloadDelegating);
  env.Set("PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:8081");
  env.Set("PRESTASHOP_PROJECT_ROOT", shop.Str());

  LoadReport report;
  const Result<Config> cfg = Load(report);
  // ASSERT leaves the test here on failure; the lines below dereference cfg, which needs a value.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PrestaShopCookieKey, kNewCookieKey);
  EXPECT_EQ(cfg->PrestaShopCookieIV, "Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K");
  EXPECT_EQ(cfg->PrestaShopTablePrefix, "myshop_");
  // p\'a%%ss\\word in the file is the password p'a%ss\word.
  EXPECT_EQ(cfg->PrestaShopDBDSN, "shop:p'a%ss\\word@tcp(db.internal:3307)/shopdb" + kDSNTail);
  // A DSN built from the shop's files does not spread to AppDBDSN, unlike PRESTASHOP_DB_DSN from
  // the environment, which fills both fields when APP_DB_DSN is absent.
  EXPECT_EQ(cfg->AppDBDSN, "");
  EXPECT_EQ(cfg->PrestaShopVersion, "8.2.1");
  EXPECT_EQ(report.PrestaShopVersionSource, shop.Str() + "/src/Core/Version.php");
  // Derived from the root as text: the test never writes config.inc.php, so the file need not
  // exist.
  EXPECT_EQ(cfg->PrestaShopBootstrap, shop.Str() + "/config/config.inc.php");
}

// The reverse of the previous test: only the bootstrap path is given, and the root is found by
// going up two levels, from <shop>/config/config.inc.php to <shop>/config to <shop>.
TEST(Bootstrap, Shop17FromBootstrapPath) {
  ScopedEnv env;
  TempDir work;
  TempDir shop;
  ScopedChdir cd(work.Path());
  shop.Write("app/config/parameters.php", DataFile("fixtures/parameters_1.7.php"));
  shop.Write("config/settings.inc.php", kSettingsStub);
  // A class without any VERSION constant, so the search goes on to config/autoload.php, which
  // holds the literal 1.7.3.0.
  shop.Write("app/AppKernel.php", "<?php\nclass AppKernel extends Kernel\n{\n}\n");
  shop.Write("config/autoload.php", kAutoload1730);
  env.Set("PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:8081");
  env.Set("PRESTASHOP_BOOTSTRAP_PATH", shop.Str() + "/config/config.inc.php");

  LoadReport report;
  const Result<Config> cfg = Load(report);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PrestaShopProjectRoot, shop.Str());
  EXPECT_EQ(cfg->PrestaShopBootstrap, shop.Str() + "/config/config.inc.php");
  EXPECT_EQ(cfg->PrestaShopCookieKey, kNewCookieKey);
  EXPECT_EQ(cfg->PrestaShopCookieIV, "Xq3LmZ7p");
  EXPECT_EQ(cfg->PrestaShopTablePrefix, "myshop_");
  EXPECT_EQ(cfg->PrestaShopDBDSN, "shop:p'a%ss\\word@tcp(db.internal:3307)/shopdb" + kDSNTail);
  EXPECT_EQ(cfg->PrestaShopVersion, "1.7.3.0");
  EXPECT_EQ(report.PrestaShopVersionSource, shop.Str() + "/config/autoload.php");
}

// The files are tried in the order Version.php, AppKernel.php, autoload.php, and the first one
// with a single-quoted literal gives both the version and the reported source. A file that is
// missing or has only an expression is passed over without an error.
TEST(Bootstrap, VersionFromTheFirstFileWithALiteral) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string_view>> files;
    std::string version, source;  // source relative to the root
  };
  const std::vector<Case> cases = {
      {"8.1+",
       {{"src/Core/Version.php", kVersion821},
        {"app/AppKernel.php", kAppKernelDelegating},
        {"config/autoload.php", kAutoloadDelegating}},
       "8.2.1",
       "src/Core/Version.php"},
      {"1.7.5-8.0",
       {{"app/AppKernel.php", kAppKernel1711}, {"config/autoload.php", kAutoloadDelegating}},
       "1.7.8.11",
       "app/AppKernel.php"},
      {"non-literal forms skipped",
       {{"src/Core/Version.php", "<?php class Version { public const VERSION = self::BASE; }"},
        {"app/AppKernel.php", kAppKernelDelegating},
        {"config/autoload.php", kAutoload1730}},
       "1.7.3.0",
       "config/autoload.php"},
      {"escaped literal",
       {{"app/AppKernel.php", "const VERSION = '1.7\\'x\\\\';"}},
       "1.7'x\\",
       "app/AppKernel.php"},
      {"none", {{"app/AppKernel.php", kAppKernelDelegating}}, "", ""},
  };
  for (const Case& c : cases) {
    TempDir shop;
    for (const auto& [file, content] : c.files)
      shop.Write(file, content);
    Config cfg = bare(shop.Str());
    LoadReport report;
    bootstrap(cfg, &report);
    EXPECT_EQ(cfg.PrestaShopVersion, c.version) << c.name;
    // When no file gives a version there is no source to compare; joining an empty one to the root
    // would produce a path that can never match.
    if (!c.source.empty()) {
      EXPECT_EQ(report.PrestaShopVersionSource, shop.Str() + "/" + c.source) << c.name;
    }
  }

  // A version already set is kept.
  TempDir shop;
  shop.Write("src/Core/Version.php", kVersion821);
  Config cfg = bare(shop.Str());
  cfg.PrestaShopVersion = "1.7.6.9";
  LoadReport report;
  bootstrap(cfg, &report);
  EXPECT_EQ(cfg.PrestaShopVersion, "1.7.6.9");
  // bootstrap names a source only for a version it took from a file. The words "env" and "default"
  // appear in reports made through Load.
  EXPECT_EQ(report.PrestaShopVersionSource, "");
}

// Fixes the order for each field: a preset value, then parameters.php, then the settings defines.
// The cookie key has one more step, since "secret" is used only after new_cookie_key and
// _COOKIE_KEY_ are both empty or missing. An empty string in a file counts as missing.
TEST(Bootstrap, ParametersWinAndSettingsFillTheGaps) {
  const std::string settingsFull =
      "<?php\ndefine('_DB_PREFIX_', 'sp_');\ndefine('_COOKIE_KEY_', 'SK');\n"
      "define('_COOKIE_IV_', 'SIV');\n";
  struct Case {
    std::string name;
    // nullopt means that the file is not written, which differs from a file that exists but gives
    // nothing.
    std::optional<std::string> params, settings;
    // Pointers to members let one case preset several fields of its choice, standing for what the
    // environment gave.
    std::vector<std::pair<std::string Config::*, std::string>> preset;
    std::string key, iv, prefix;
  };
  // For the gap case, new_cookie_key is '' and secret is 'S', yet the key is SK: the settings
  // define comes before secret. In the case of forms not understood, double quotes and a space
  // after the opening parenthesis both keep a define from being read, so secret supplies the key.
  const std::vector<Case> cases = {
      {"parameters win",
       parameters({{"new_cookie_key", "'NK'"},
                   {"secret", "'S'"},
                   {"cookie_iv", "'PIV'"},
                   {"database_prefix", "'pp_'"}}),
       settingsFull,
       {},
       "NK",
       "PIV",
       "pp_"},
      {"settings fill empty and missing values",
       parameters({{"new_cookie_key", "''"}, {"secret", "'S'"}, {"database_prefix", "''"}}),
       settingsFull,
       {},
       "SK",
       "SIV",
       "sp_"},
      {"secret last", parameters({{"secret", "'S'"}}), std::string(kSettingsStub), {}, "S", "", "ps_"},
      {"define forms not understood",
       parameters({{"secret", "'S'"}}),
       "<?php\ndefine(\"_COOKIE_KEY_\", \"DQ\");\ndefine( '_COOKIE_KEY_', 'SP');\n",
       {},
       "S",
       "",
       "ps_"},
      {"1.6 settings only", std::nullopt, settingsFull, {}, "SK", "SIV", "sp_"},
      {"environment wins",
       parameters(
           {{"new_cookie_key", "'NK'"}, {"cookie_iv", "'PIV'"}, {"database_prefix", "'pp_'"}}),
       settingsFull,
       {{&Config::PrestaShopCookieKey, "EK"},
        {&Config::PrestaShopCookieIV, "EIV"},
        {&Config::PrestaShopTablePrefix, "env_"}},
       "EK",
       "EIV",
       "env_"},
      {"environment key only: the rest still completed",
       parameters(
           {{"new_cookie_key", "'NK'"}, {"cookie_iv", "'PIV'"}, {"database_prefix", "'pp_'"}}),
       std::nullopt,
       {{&Config::PrestaShopCookieKey, "EK"}},
       "EK",
       "PIV",
       "pp_"},
      {"no files", std::nullopt, std::nullopt, {}, "", "", "ps_"},
  };
  for (const Case& c : cases) {
    TempDir shop;
    if (c.params)
      shop.Write("app/config/parameters.php", *c.params);
    if (c.settings)
      shop.Write("config/settings.inc.php", *c.settings);
    Config cfg = bare(shop.Str());
    // Runs after bare, so that a preset env_ replaces the default ps_.
    for (const auto& [field, value] : c.preset)
      cfg.*field = value;
    bootstrap(cfg);
    EXPECT_EQ(cfg.PrestaShopCookieKey, c.key) << c.name;
    EXPECT_EQ(cfg.PrestaShopCookieIV, c.iv) << c.name;
    EXPECT_EQ(cfg.PrestaShopTablePrefix, c.prefix) << c.name;
    // Holds for every case, even with no files in the shop, since the path depends on the root
    // alone.
    EXPECT_EQ(cfg.PrestaShopBootstrap, shop.Str() + "/config/config.inc.php") << c.name;
  }
}

// PrestaShopLegacyCookieKey has its own order: preset, then cookie_key from parameters.php, then
// _COOKIE_KEY_. Neither new_cookie_key nor secret stands in for it, so the last case stays empty
// although new_cookie_key is set.
TEST(Bootstrap, StaticTokenKeyFromParametersThenSettings) {
  struct Case {
    std::string name;
    std::optional<std::string> params, settings;
    std::string preset, want;
  };
  const std::string settings = "<?php\ndefine('_COOKIE_KEY_', 'SK');\n";
  const std::vector<Case> cases = {
      {"1.7/8 parameters' cookie_key",
       parameters({{"cookie_key", "'PK'"}, {"new_cookie_key", "'NK'"}}),
       settings,
       "",
       "PK"},
      {"1.6 settings define", std::nullopt, settings, "", "SK"},
      {"empty cookie_key falls to the define", parameters({{"cookie_key", "''"}}), settings, "",
       "SK"},
      {"setting wins", parameters({{"cookie_key", "'PK'"}}), settings, "EK", "EK"},
      {"neither", parameters({{"new_cookie_key", "'NK'"}}), std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    TempDir shop;
    if (c.params)
      shop.Write("app/config/parameters.php", *c.params);
    if (c.settings)
      shop.Write("config/settings.inc.php", *c.settings);
    Config cfg = bare(shop.Str());
    cfg.PrestaShopLegacyCookieKey = c.preset;
    bootstrap(cfg);
    EXPECT_EQ(cfg.PrestaShopLegacyCookieKey, c.want) << c.name;
  }
}

TEST(Bootstrap, DSNFromParameters) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::string preset;
    std::string want;
  };
  const std::vector<std::pair<std::string, std::string>> base = {
      {"database_host", "'h'"}, {"database_name", "'n'"}, {"database_user", "'u'"}};
  // Takes extra by value and puts the base entries in front of it, so each case lists only what it
  // adds to a host, name and user that already make a DSN.
  auto with = [&base](std::vector<std::pair<std::string, std::string>> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  // A bare 3307 is not a quoted literal, so the port counts as missing and 3306 is used. The
  // password is written '100%%\\\'' in the file: unescaping gives 100%%\' and halving the doubled
  // percent gives 100%\'. Without a user no DSN is made at all.
  const std::vector<Case> cases = {
      {"unquoted port", with({{"database_port", "3307"}}), "", "u:@tcp(h:3306)/n" + kDSNTail},
      {"empty port", with({{"database_port", "''"}}), "", "u:@tcp(h:3306)/n" + kDSNTail},
      {"password with %%",
       with({{"database_port", "'1'"}, {"database_password", R"('100%%\\\'')"}}),
       "",
       "u:100%\\'@tcp(h:1)/n" + kDSNTail},
      {"no user", {{"database_host", "'h'"}, {"database_name", "'n'"}}, "", ""},
      {"environment DSN kept", with({}), "env-dsn", "env-dsn"},
  };
  for (const Case& c : cases) {
    TempDir shop;
    shop.Write("app/config/parameters.php", parameters(c.values));
    Config cfg = bare(shop.Str());
    cfg.PrestaShopDBDSN = c.preset;
    bootstrap(cfg);
    EXPECT_EQ(cfg.PrestaShopDBDSN, c.want) << c.name;
  }
}

// With neither a root nor a bootstrap path there is nothing to start from, and both fields must
// stay empty.
TEST(Bootstrap, NoRootNoChange) {
  Config cfg = bare("");
  bootstrap(cfg);
  EXPECT_EQ(cfg.PrestaShopProjectRoot, "");
  EXPECT_EQ(cfg.PrestaShopBootstrap, "");

  // The root is taken from the text of the bootstrap path alone.
  cfg.PrestaShopBootstrap = "config.inc.php";
  bootstrap(cfg);
  // Going up from a bare file name gives "." and going up again stays there. The bootstrap path
  // keeps the text it was given and is not rebuilt from the new root.
  EXPECT_EQ(cfg.PrestaShopProjectRoot, ".");
  EXPECT_EQ(cfg.PrestaShopBootstrap, "config.inc.php");
}

TEST(Bootstrap, OddFilesAreReadOrSkippedNeverFatal) {
  TempDir shop;
  // A 2 MiB line, bytes that are not UTF-8 and NULs around the values that matter.
  std::string params = "<?php return array('blob' => '" + std::string(2u << 20, 'x') + "',\n";
  // The length is given because the text contains NUL bytes; without it the string would end after
  // two bytes. The 35 bytes include the final NUL.
  params += std::string("\xff\xfe\0\x80 junk 'database_host' => 'h\xe9',\0", 35);
  params += "'database_name' => 'n', 'database_user' => 'u', 'secret' => 'S');";
  shop.Write("app/config/parameters.php", params);
  // Folders stand where files are expected, so reading them fails; both must count as absent.
  std::filesystem::create_directories(shop.Path() / "config" / "settings.inc.php");
  std::filesystem::create_directories(shop.Path() / "src" / "Core" / "Version.php");
  Config cfg = bare(shop.Str());
  bootstrap(cfg);
  // The byte 0xE9 passes into the DSN unchanged, with no conversion to UTF-8. The missing port
  // becomes 3306 and the missing password leaves "u:@".
  EXPECT_EQ(cfg.PrestaShopDBDSN, "u:@tcp(h\xe9:3306)/n" + kDSNTail);
  EXPECT_EQ(cfg.PrestaShopCookieKey, "S");
  EXPECT_EQ(cfg.PrestaShopVersion, "");
}

// Only pairs of two single-quoted strings are collected, into one flat map, so 'inner' appears
// beside the outer keys while 'nested' itself does not.
TEST(PHPLiterals, Parameters) {
  const std::string input = R"(<?php return array (
  'parameters' =>
  array (
    'quote' => 'it\'s',
    'slashes' => 'a\\b\nc\\\\',
    'percent' => '100%% 5%',
    'empty' => '',
    'number' => 3306,
    'null' => NULL,
    'double' => "dq",
    'nested' => array('inner' => 'deep'),
    'multi' => 'line1
line2',
    'spaced'	=>
  'ok',
    'dup' => 'first',
    'dup' => 'second',
    'ke\'y' => 'v',
  ),
);)";
  // The whole map is compared, so the absence of number, null and double is checked too. In
  // 'slashes' the \n stays a backslash and an n, as in PHP, and a lone % stays while %% becomes
  // one.
  const std::map<std::string, std::string> want = {
      {"quote", "it's"},
      {"slashes", "a\\b\\nc\\\\"},
      {"percent", "100% 5%"},
      {"empty", ""},
      {"inner", "deep"},
      {"multi", "line1\nline2"},
      {"spaced", "ok"},
      {"dup", "second"},
      {"ke'y", "v"},
  };
  EXPECT_EQ(parsePHPParameters(input), want);
}

TEST(PHPLiterals, Defines) {
  // _COOKIE_KEY_ is defined twice and the first one counts, as in PHP, where a constant cannot be
  // redefined; a repeated parameter instead takes its last value. A tab and a newline before the
  // value are accepted.
  const std::string input =
      "<?php\n"
      "define('_COOKIE_KEY_',\t\n'k\\'e\\\\y%%');\n"
      "define('_COOKIE_KEY_', 'second');\n"
      "define('_DB_PREFIX_', '');\n"
      "define('_A.B_', 'dot');\n"
      "define('_AXB_', 'x');\n";
  struct Case {
    std::string key, want;
  };
  // A define with an empty value and one that is absent both give "", so callers cannot tell them
  // apart. As a regular expression "_A(B_" would be malformed; as a plain name it is just not
  // found.
  const std::vector<Case> cases = {
      // Defines are not parameters: "%%" stays.
      {"_COOKIE_KEY_", "k'e\\y%%"},
      {"_DB_PREFIX_", ""},
      {"_COOKIE_IV_", ""},
      // The name is matched literally, not as a pattern.
      {"_A.B_", "dot"},
      {"_A(B_", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseDefine(input, c.key), c.want) << c.key;
}

TEST(CookieName, PrestaShopVectors) {
  const boost::json::value doc = boost::json::parse(DataFile("vectors/prestashop_cookies.json"));
  const std::regex singleShop("ps-s([0-9]+)");
  // Compared with a fixed total at the end, so adding or removing usable vectors means changing
  // that number as well.
  std::size_t checked = 0;
  for (const boost::json::value& v : doc.at("names").as_array()) {
    const boost::json::object& o = v.as_object();
    std::smatch m;
    // Must be a named string: the match results point into it, and m[1] is read further down. For
    // "ps-s1" the captured shop id is "1".
    const std::string ctor(o.at("constructor_name").as_string());
    if (!std::regex_match(ctor, m, singleShop))
      continue;  // shop groups are not derived
    // A shop whose SSL domain differs gets a shared ".domain" PrestaShop computes from its URLs;
    // PRESTASHOP_COOKIE_NAME serves those.
    const boost::json::value& domain = o.at("domain");
    if (!o.at("shared_urls").is_null() && domain.is_string() &&
        domain.as_string().starts_with(".")) {
      continue;
    }
    Config cfg;
    cfg.PrestaShopVersion = std::string(o.at("ps_version").as_string());
    cfg.PrestaShopShopID = m[1];
    // A base URL that must not show up in the name when the vector supplies its own host.
    cfg.PrestaShopBaseURL = "https://fallback.example";
    const std::string host(o.at("http_host").as_string());
    EXPECT_EQ(cfg.DeriveCookieName(host), std::string(o.at("cookie_name").as_string()))
        << o.at("md5_input").as_string();
    ++checked;
  }
  // Guards against the loop silently skipping the vectors it is meant to check.
  EXPECT_EQ(checked, 36u);
}

TEST(CookieName, DomainRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"localhost", ""},
      {"localhost:8080", ""},
      {"Shop.Example", "Shop.Example"},
      {"www.shop.example:8080", "www.shop.example"},
      {".shop.example", ".shop.example"},
      {" shop.example", " shop.example"},
      {"https://www.Shop.example:8443/path?q=1", "www.Shop.example"},
      {"http://localhost:8080/", ""},
      {"shop.example/x:y", "shop.example"},
      {"git+ssh://a.b", ""},
      {"[::1]:8080", ""},
      {"127.0.0.1", ""},
      {"255.255.255.255", ""},
      {"http://10.0.0.1:80", ""},
      {"0.1.2.3", "0.1.2.3"},
      {"01.2.3.4", "01.2.3.4"},
      {"1.2.3.04", "1.2.3.04"},
      {"256.1.1.1", "256.1.1.1"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalizedCookieDomain(in), want) << in;
}

TEST(CookieName, FallbacksAndOverride) {
  Config cfg;
  cfg.PrestaShopVersion = "8.2.1";
  cfg.PrestaShopShopID = "1";
  cfg.PrestaShopBaseURL = "https://www.shop.example/fr/";
  cfg.PrestaShopProxyTarget = "http://shop.example:8081";
  const std::string named = cfg.DeriveCookieName("www.shop.example:8080");
  // Taken while the base URL still has a domain; that it differs from named shows that localhost
  // is not replaced by the fallback.
  const std::string bare = cfg.DeriveCookieName("localhost");

  // An empty host is the base URL's; a base URL without a domain gives way to the proxy target.
  EXPECT_EQ(cfg.DeriveCookieName(""), named);
  // An address has no domain, so an empty host now moves on to the proxy target, whose port is
  // dropped to leave shop.example.
  cfg.PrestaShopBaseURL = "http://127.0.0.1:8080";
  EXPECT_EQ(cfg.DeriveCookieName(""), cfg.DeriveCookieName("shop.example"));
  // Now neither URL has a domain, and the name is the one a host without a domain gets.
  cfg.PrestaShopProxyTarget = "http://localhost:8081";
  EXPECT_EQ(cfg.DeriveCookieName(""), bare);
  // A host without a domain takes no fallback: PrestaShop names it without one.
  EXPECT_NE(bare, named);
  EXPECT_EQ(cfg.DeriveCookieName("10.1.2.3:80"), bare);

  // The shop id and version enter the name.
  Config other = cfg;
  other.PrestaShopShopID = "2";
  EXPECT_NE(other.DeriveCookieName("shop.example"), cfg.DeriveCookieName("shop.example"));
  // Copied afresh from cfg, so that only the version differs in the next comparison and not the
  // shop id changed above.
  other = cfg;
  other.PrestaShopVersion = "8.2.0";
  EXPECT_NE(other.DeriveCookieName("shop.example"), cfg.DeriveCookieName("shop.example"));

  // A configured name is returned as it is, whatever the host, even when no domain could be
  // derived.
  cfg.PrestaShopCookieName = "fixed";
  for (const char* host : {"", "www.shop.example", "localhost"}) {
    EXPECT_EQ(cfg.DeriveCookieName(host), "fixed") << host;
  }
}

TEST(CookieName, CodecSettings) {
  Config cfg;
  cfg.PrestaShopVersion = "8.2.1";
  cfg.PrestaShopShopID = "1";
  cfg.PrestaShopBaseURL = "https://www.shop.example";
  cfg.PrestaShopCookieKey = "key";
  cfg.PrestaShopCookieIV = "iv";
  cfg.PrestaShopProjectRoot = "/shop";
  cfg.PrestaShopBootstrap = "/shop/config/config.inc.php";
  const cookie::Config c = cfg.CookieConfig();
  EXPECT_EQ(c.Version, "8.2.1");
  // CookieConfig takes no host, so the name is the one derived from the base URL. The placeholder
  // key "key" is passed on unchecked at this stage.
  EXPECT_EQ(c.CookieName, cfg.DeriveCookieName("www.shop.example"));
  EXPECT_EQ(c.CookieKey, "key");
  EXPECT_EQ(c.CookieIV, "iv");
  EXPECT_EQ(c.ProjectRoot, "/shop");
  EXPECT_EQ(c.BootstrapPath, "/shop/config/config.inc.php");
}

}  // namespace
}  // namespace tessary::config

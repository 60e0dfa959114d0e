#pragma once

// Server settings: the environment (optionally seeded from ".env"), completed from the PrestaShop
// installation's own files, plus the cookie name PrestaShop gives its visitor cookie.

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "cookie/config.hpp"

namespace tessary::config {

/// Every setting of the server, as text exactly as it was given. Loaded once at start by `Load`,
/// then copied by value into the components that read it; never changed afterwards.
struct Config {
  std::string AppAddr;                ///< APP_ADDR, ":8080"
  /// METRICS_ADDR, "127.0.0.1:9464": the metrics listener's address; set but empty, none.
  std::string MetricsAddr;
  std::string AppEnv;                 ///< APP_ENV, "development"
  std::string AppDBDSN;               ///< APP_DB_DSN, PRESTASHOP_DB_DSN, or assembled from parts
  std::string AssetDir;               ///< ASSET_DIR, "" (the bundle built into the binary)
  /// ASSET_MANIFEST_PATH; by default ASSET_DIR's manifest.json, or "" (the built-in bundle's).
  std::string AssetManifestPath;
  std::string PrestaShopBaseURL;      ///< PRESTASHOP_BASE_URL
  std::string PrestaShopProxyTarget;  ///< PRESTASHOP_PROXY_TARGET (required)
  std::string PrestaShopVersion;      ///< PRESTASHOP_VERSION, the installation's, or "1.7.3"
  std::string PrestaShopCookieKey;    ///< PRESTASHOP_COOKIE_KEY or the installation's key
  std::string PrestaShopCookieIV;     ///< PRESTASHOP_COOKIE_IV or the installation's IV
  std::string PrestaShopCookieName;   ///< PRESTASHOP_COOKIE_NAME; empty means derived
  std::string PrestaShopDBDSN;        ///< PRESTASHOP_DB_DSN, parts, or the parameters file
  std::string PrestaShopDBDialect;    ///< PRESTASHOP_DB_DIALECT, "mariadb"
  std::string PrestaShopTablePrefix;  ///< PRESTASHOP_TABLE_PREFIX, DB_PREFIX, or "ps_"
  std::string PrestaShopProjectRoot;  ///< PRESTASHOP_PROJECT_ROOT or derived from the bootstrap
  std::string PrestaShopBootstrap;    ///< PRESTASHOP_BOOTSTRAP_PATH or root/config/config.inc.php
  std::string RouteOwnershipConfig;   ///< ROUTE_OWNERSHIP_CONFIG, "/product/"
  std::string PrestaShopShopID;       ///< PRESTASHOP_SHOP_ID, "1": enters the cookie name
  /// DB_MAX_OPEN_CONNS, "": 4 per event loop, from 8 to 64 (store::DefaultMaxOpen); "0": no limit
  std::string DBMaxOpenConns;
  std::string DBMaxIdleConns;         ///< DB_MAX_IDLE_CONNS, "2"
  std::string DBPoolTimeout;          ///< DB_POOL_TIMEOUT, "5s": a statement's wait for a connection
  std::string PageDBTimeout;          ///< PAGE_DB_TIMEOUT, "10s": a page's lookups, then 503
  std::string AppThreads;             ///< APP_THREADS, "" (one event loop per usable CPU)
  /// PRESTASHOP_PROXY_HOST: empty (the visitor's Host goes to the shop) or "target" (the proxy
  /// target's host, for an upstream that routes by its own name).
  std::string PrestaShopProxyHost;
  /// NAV_CACHE_TTL, "30s": how long the pages' menu and header data are kept ("0" keeps none).
  std::string NavCacheTTL;
  /// SHUTDOWN_TIMEOUT, "10s": how long a stopping server lets requests in progress finish.
  std::string ShutdownTimeout;
  std::string ProxyConnectTimeout;    ///< PROXY_CONNECT_TIMEOUT, "5s": a new shop connection
  std::string ProxyReadTimeout;       ///< PROXY_READ_TIMEOUT, "60s": the shop's answer, each read
  std::string KeepaliveTimeout;       ///< KEEPALIVE_TIMEOUT, "75s" ("0": no keep-alive)
  std::string ClientBodyTimeout;      ///< CLIENT_BODY_TIMEOUT, "60s" ("0": no limit)
  std::string SendTimeout;            ///< SEND_TIMEOUT, "60s" ("0": no limit)
  std::string ClientMinRate;          ///< CLIENT_MIN_RATE, "500" bytes a second
  std::string MaxConnections;         ///< MAX_CONNECTIONS, "" (from the descriptor limit)
  std::string ShopName;               ///< SHOP_NAME; empty: the shop's PS_SHOP_NAME
  std::string ShopEmail;              ///< SHOP_EMAIL; empty: the shop's PS_SHOP_EMAIL
  std::string ShopPhone;              ///< SHOP_PHONE; empty: the shop's PS_SHOP_PHONE
  std::string ProductImageType;       ///< PRODUCT_IMAGE_TYPE, "large_default"
  std::string CardImageType;          ///< CARD_IMAGE_TYPE, "home_default"
  /// PRESTASHOP_LEGACY_COOKIE_KEY or the installation's _COOKIE_KEY_ (parameters 'cookie_key',
  /// or the settings define of 1.6): the key of PrestaShop's static form token.
  std::string PrestaShopLegacyCookieKey;

  /// The product path prefixes of `RouteOwnershipConfig`: the "product_prefixes" list of a JSON
  /// object when it decodes to at least one entry, else the whole raw text as the only prefix.
  [[nodiscard]] std::vector<std::string> ParseRouteOwnership() const;

  /// The name PrestaShop gives its front-office cookie for a request with this Host header text
  /// (as received, port included). PRESTASHOP_COOKIE_NAME wins when set. An empty host (the
  /// codec's name at start) falls back to the base URL, then to the proxy target. Thread-safe.
  [[nodiscard]] std::string DeriveCookieName(std::string_view host) const;

  /// The cookie codec's settings.
  [[nodiscard]] cookie::Config CookieConfig() const;
};

/// How `Load` came by some settings, for the operator's check-config command.
struct LoadReport {
  /// "env", the path of the installation file the version was read from, or "default".
  std::string PrestaShopVersionSource;
};

/// The version used when neither the environment nor the installation names one.
inline constexpr std::string_view kDefaultPrestaShopVersion = "1.7.3";

/// Reads ".env" from the working directory into the environment (never overriding it), reads
/// every setting, completes it from the installation and validates it. Errors come back without
/// a prefix ("PRESTASHOP_PROXY_TARGET is required", "open .env: ...").
[[nodiscard]] Result<Config> Load();
[[nodiscard]] Result<Config> Load(LoadReport& report);

/// Sets every variable of a ".env" file that the environment does not hold yet (even as the empty
/// text). A missing file is no error. Errors: "open PATH: ...", "set env KEY: ...",
/// "scan PATH: ...".
[[nodiscard]] Result<void> loadDotEnv(const std::string& path);

/// The variable's value, or `fallback` when it is missing or empty.
[[nodiscard]] std::string envOr(const char* key, std::string_view fallback);
/// The variable's value, an empty one too; `fallback` only when it is missing.
[[nodiscard]] std::string envOrUnset(const char* key, std::string_view fallback);

/// The first non-empty value, or the empty text.
[[nodiscard]] std::string firstNonEmpty(std::initializer_list<std::string_view> values);

/// `mysqlDSN` of the PRESTASHOP_DB_* / DB_* parts.
[[nodiscard]] std::string dbDSNFromEnv();

/// "user:pass@tcp(host:port)/db?charset=utf8mb4&parseTime=true&loc=UTC", parts inserted as they
/// are; port "3306" when empty; empty when host, db or user is empty.
[[nodiscard]] std::string mysqlDSN(std::string_view host,
                                   std::string_view port,
                                   std::string_view db,
                                   std::string_view user,
                                   std::string_view pass);

/// Completes the settings the environment left empty from the installation under
/// `PrestaShopProjectRoot` (or the root above `PrestaShopBootstrap`). Files are only read; a
/// missing or unreadable file, or one in which nothing matches, is skipped. Fills
/// `report->PrestaShopVersionSource` with the file the version came from, if any.
void bootstrap(Config& cfg, LoadReport* report = nullptr);

/// The decoded value of the first `define('KEY', '...')` of `key` in `input`, or empty.
[[nodiscard]] std::string parseDefine(std::string_view input, std::string_view key);

/// Every `'key' => 'value'` pair in `input`, at any array depth; a later key replaces an earlier
/// one. Values are decoded as PHP single-quoted literals and then have "%%" turned into "%", as
/// PrestaShop does with its parameters.
[[nodiscard]] std::map<std::string, std::string> parsePHPParameters(std::string_view input);

/// The body of a PHP single-quoted literal as PHP reads it: "\\" is "\", "\'" is "'", any other
/// backslash stays.
[[nodiscard]] std::string decodePHPSingleQuoted(std::string_view body);

/// The version literal of one installation file (`const VERSION = '...'` or
/// `define('_PS_VERSION_', '...')`), or empty when the file holds only another form.
[[nodiscard]] std::string parseVersionLiteral(std::string_view input);

/// The domain PrestaShop puts into its cookie name for a host or URL text: after an optional
/// "scheme://", up to the first ":" or "/", otherwise unchanged; empty when that holds no "." or
/// is an IPv4 address.
[[nodiscard]] std::string normalizedCookieDomain(std::string_view input);

/// For showing a secret to an operator without revealing it: "sha256:" and the first 8 lowercase
/// hex digits of its SHA-256; the empty text for an empty secret.
[[nodiscard]] std::string SecretFingerprint(std::string_view secret);

/// The DSN with its password shown as "***" (user ":" password "@" address "/" database, the
/// address part being the last "@" before the last "/"); a DSN without a password is unchanged.
[[nodiscard]] std::string RedactDSN(std::string_view dsn);

/// Go-style lexical path cleaning ("a//b/../c" is "a/c", "" is ".").
[[nodiscard]] std::string cleanPath(std::string_view path);
/// All but the last element of `path`, cleaned ("a/b/c" is "a/b", "c" is ".").
[[nodiscard]] std::string dirPath(std::string_view path);
/// The parts joined with "/" and cleaned; empty parts are left out.
[[nodiscard]] std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace tessary::config

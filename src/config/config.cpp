#include "config/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "common/text.hpp"

namespace tessary::config {

namespace {

// A .env line may be this long (terminator excluded); a longer one ends the reading.
constexpr std::size_t kMaxDotEnvLine = 65536;

// strerror text in the lower-case style of the rest of our messages.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // A local string called text does not hide the namespace: a name before "::" is looked up among
  // namespaces and types, not variables.
  if (!text.empty())
    text[0] = text::ToLowerASCII(text[0]);
  return text;
}

// True when the environment holds `key`, even as the empty text. A key the environment could
// never hold (NUL or "=") is absent, so setting it reports the platform's refusal.
bool envHas(const std::string& key) {
  // getenv stops at a NUL, so a key with one inside would otherwise be looked up under its
  // shortened form and could match another variable.
  if (key.find('\0') != std::string::npos || key.find('=') != std::string::npos)
    return false;
  return std::getenv(key.c_str()) != nullptr;
}

Result<void> setEnv(const std::string& key, const std::string& value) {
  // setenv takes C strings: an embedded NUL would silently cut the text.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return Fail("set env " + key + ": " + errnoText(EINVAL));
  }
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
    return Fail("set env " + key + ": " + errnoText(errno));
  }
  return {};
}

// Handles one line without its terminator. Blank lines, "#" lines, lines without "=" and lines
// with an empty key are skipped as success; an error comes only from setEnv.
Result<void> dotEnvLine(std::string_view line) {
  line = text::TrimASCIISpace(line);
  if (line.empty() || line.front() == '#')
    return {};
  if (line.size() >= 7 && line.starts_with("export "))
    line = text::TrimASCIISpace(line.substr(7));
  // The first "=" splits, so A=b=c gives the key A and the value b=c. A "#" after the value is not
  // a comment: A=1 # x keeps "1 # x".
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos)
    return {};
  const std::string key(text::TrimASCIISpace(line.substr(0, eq)));
  std::string_view value = text::TrimASCIISpace(line.substr(eq + 1));
  if (key.empty())
    return {};
  // Quotes are stripped from each end on their own, of both kinds and without pairing: "'a'
  // becomes a. White space inside the quotes survives, since trimming came before.
  while (!value.empty() && (value.front() == '"' || value.front() == '\''))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\''))
    value.remove_suffix(1);
  // This also settles duplicates within the file: the first line sets the variable, so a later
  // line with the same key finds it present and is ignored.
  if (envHas(key))
    return {};
  return setEnv(key, std::string(value));
}

// Owns one open descriptor and closes it on every way out of loadDotEnv. Copying is deleted
// because two owners would close the same number twice. It takes a valid descriptor, so build it
// after the check on open.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Decodes {"product_prefixes": [...]} the way a struct decoder with case-insensitive member
// names would: the last matching member wins, null leaves the list as it is, and a value of the
// wrong type fails the whole decoding.
bool decodeRouteOwnership(std::string_view text, std::vector<std::string>& out) {
  // With an error_code argument, malformed JSON is reported through ec instead of an exception.
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object())
    return false;
  for (const auto& member : doc.get_object()) {
    if (!text::EqualFoldASCII(member.key(), "product_prefixes"))
      continue;
    const boost::json::value& v = member.value();
    if (v.is_null())
      continue;
    if (!v.is_array())
      return false;
    // The list is built aside and moved in once complete, so a bad element leaves out as the
    // previous members set it. The caller must still look at the result first, because out may be
    // filled when false is returned.
    std::vector<std::string> list;
    for (const boost::json::value& item : v.get_array()) {
      // A null element becomes an empty prefix and counts as an entry, so [null] yields a list of
      // one empty text.
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.emplace_back(item.get_string());
      } else {
        return false;
      }
    }
    out = std::move(list);
  }
  return true;
}

bool validTablePrefix(std::string_view prefix) {
  if (prefix.empty())
    return false;
  for (char c : prefix) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word)
      return false;
  }
  return true;
}

// The port of a listen address: what follows its last ":".
std::string_view portOf(std::string_view addr) {
  const auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1);
}

}  // namespace

// An empty variable counts as missing here but as present in envHas. So APP_ENV set to the empty
// text blocks the ".env" line and still ends up as "development". The result is a copy, since a
// later setenv may invalidate getenv's pointer.
std::string envOr(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0')
    return std::string(fallback);
  return v;
}

std::string envOrUnset(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string(fallback) : std::string(v);
}

// Returns a copy because callers pass views of temporary strings, which die at the end of the
// calling expression.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty())
      return std::string(v);
  }
  return {};
}

std::string mysqlDSN(std::string_view host,
                     std::string_view port,
                     std::string_view db,
                     std::string_view user,
                     std::string_view pass) {
  // An empty password is accepted and leaves "user:@tcp(...)". The empty result lets firstNonEmpty
  // and Load treat incomplete parts as no DSN.
  if (host.empty() || db.empty() || user.empty())
    return {};
  std::string dsn;
  // The fixed text takes 48 bytes, so 64 leaves 16 for the port before the string has to grow.
  dsn.reserve(user.size() + pass.size() + host.size() + db.size() + 64);
  dsn.append(user).append(":").append(pass).append("@tcp(").append(host).append(":");
  dsn.append(port.empty() ? std::string_view("3306") : port);
  dsn.append(")/").append(db).append("?charset=utf8mb4&parseTime=true&loc=UTC");
  return dsn;
}

std::string dbDSNFromEnv() {
  // Each part falls back on its own, so PRESTASHOP_DB_HOST may be combined with DB_USER.
  const std::string host = firstNonEmpty({envOr("PRESTASHOP_DB_HOST", ""), envOr("DB_HOST", "")});
  const std::string port = firstNonEmpty({envOr("PRESTASHOP_DB_PORT", ""), envOr("DB_PORT", "")});
  const std::string name = firstNonEmpty({envOr("PRESTASHOP_DB_NAME", ""), envOr("DB_NAME", "")});
  const std::string user = firstNonEmpty({envOr("PRESTASHOP_DB_USER", ""), envOr("DB_USER", "")});
  const std::string pass = firstNonEmpty({envOr("PRESTASHOP_DB_PASS", ""), envOr("DB_PASS", "")});
  return mysqlDSN(host, port, name, user, pass);
}

// Reads in chunks and keeps the unfinished last line in pending until its line feed arrives. Lines
// take effect as they are read, so after an error the variables set by earlier lines remain.
Result<void> loadDotEnv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return {};
    return Fail("open " + path + ": " + errnoText(errno));
  }
  FileCloser closer(fd);

  std::string pending;
  char chunk[16384];
  auto scanError = [&path](const std::string& why) { return Fail("scan " + path + ": " + why); };
  auto takeLine = [](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r')
      raw.remove_suffix(1);
    return raw;
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return scanError(errnoText(errno));
    }
    if (n == 0)
      break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // The line is a view into pending, valid because pending is not changed until the erase after
    // the loop. That erase drops all finished lines at once and keeps the tail.
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      const std::string_view line = takeLine(std::string_view(pending).substr(start, lf - start));
      if (line.size() > kMaxDotEnvLine)
        return scanError("line longer than 65536 bytes");
      if (auto r = dotEnvLine(line); !r)
        return r;
    }
    pending.erase(0, start);
    // One byte of slack for a carriage return that a line feed may still follow.
    if (pending.size() > kMaxDotEnvLine + 1)
      return scanError("line longer than 65536 bytes");
  }
  // The last line may lack a line feed; it gets the same carriage return and length handling.
  if (!pending.empty()) {
    const std::string_view line = takeLine(pending);
    if (line.size() > kMaxDotEnvLine)
      return scanError("line longer than 65536 bytes");
    if (auto r = dotEnvLine(line); !r)
      return r;
  }
  return {};
}

std::vector<std::string> Config::ParseRouteOwnership() const {
  // Trimming serves only to find the "{"; the fallback returns the raw text with its white space.
  // Broken JSON or an empty list is no error and ends in that fallback too.
  const std::string_view trimmed = text::TrimASCIISpace(RouteOwnershipConfig);
  if (!trimmed.empty() && trimmed.front() == '{') {
    std::vector<std::string> prefixes;
    if (decodeRouteOwnership(RouteOwnershipConfig, prefixes) && !prefixes.empty())
      return prefixes;
  }
  return {RouteOwnershipConfig};
}

Result<Config> Load() {
  LoadReport report;
  return Load(report);
}

Result<Config> Load(LoadReport& report) {
  report = LoadReport{};
  if (auto r = loadDotEnv(".env"); !r)
    return std::unexpected(r.error());

  Config cfg;
  cfg.AppAddr = envOr("APP_ADDR", ":8080");
  // Unlike the other settings, an empty value is kept: it turns the metrics listener off.
  cfg.MetricsAddr = envOrUnset("METRICS_ADDR", "127.0.0.1:9464");
  cfg.AppEnv = envOr("APP_ENV", "development");
  const std::string partsDSN = dbDSNFromEnv();
  cfg.AppDBDSN = firstNonEmpty({envOr("APP_DB_DSN", ""), envOr("PRESTASHOP_DB_DSN", ""), partsDSN});
  cfg.AssetDir = envOr("ASSET_DIR", "");
  cfg.AssetManifestPath = envOr(
      "ASSET_MANIFEST_PATH", cfg.AssetDir.empty() ? "" : joinPath({cfg.AssetDir, "manifest.json"}));
  cfg.PrestaShopBaseURL = envOr("PRESTASHOP_BASE_URL", "");
  cfg.PrestaShopProxyTarget = envOr("PRESTASHOP_PROXY_TARGET", "");
  // Left empty here so that the installation's own version can fill it; the default comes last.
  cfg.PrestaShopVersion = envOr("PRESTASHOP_VERSION", "");
  if (!cfg.PrestaShopVersion.empty())
    report.PrestaShopVersionSource = "env";
  cfg.PrestaShopCookieKey = envOr("PRESTASHOP_COOKIE_KEY", "");
  cfg.PrestaShopCookieIV = envOr("PRESTASHOP_COOKIE_IV", "");
  cfg.PrestaShopCookieName = envOr("PRESTASHOP_COOKIE_NAME", "");
  cfg.PrestaShopDBDSN = firstNonEmpty({envOr("PRESTASHOP_DB_DSN", ""), partsDSN});
  cfg.PrestaShopDBDialect = envOr("PRESTASHOP_DB_DIALECT", "mariadb");
  cfg.PrestaShopTablePrefix =
      firstNonEmpty({envOr("PRESTASHOP_TABLE_PREFIX", ""), envOr("DB_PREFIX", ""), "ps_"});
  cfg.PrestaShopProjectRoot = envOr("PRESTASHOP_PROJECT_ROOT", "");
  cfg.PrestaShopBootstrap = envOr("PRESTASHOP_BOOTSTRAP_PATH", "");
  cfg.RouteOwnershipConfig = envOr("ROUTE_OWNERSHIP_CONFIG", "/product/");
  cfg.PrestaShopShopID = envOr("PRESTASHOP_SHOP_ID", "1");
  cfg.DBMaxOpenConns = envOr("DB_MAX_OPEN_CONNS", "");
  cfg.DBMaxIdleConns = envOr("DB_MAX_IDLE_CONNS", "2");
  cfg.DBPoolTimeout = envOr("DB_POOL_TIMEOUT", "5s");
  cfg.PageDBTimeout = envOr("PAGE_DB_TIMEOUT", "10s");
  cfg.AppThreads = envOr("APP_THREADS", "");
  cfg.PrestaShopProxyHost = envOr("PRESTASHOP_PROXY_HOST", "");
  cfg.NavCacheTTL = envOr("NAV_CACHE_TTL", "30s");
  cfg.ShutdownTimeout = envOr("SHUTDOWN_TIMEOUT", "10s");
  cfg.ProxyConnectTimeout = envOr("PROXY_CONNECT_TIMEOUT", "5s");
  cfg.ProxyReadTimeout = envOr("PROXY_READ_TIMEOUT", "60s");
  cfg.KeepaliveTimeout = envOr("KEEPALIVE_TIMEOUT", "75s");
  cfg.ClientBodyTimeout = envOr("CLIENT_BODY_TIMEOUT", "60s");
  cfg.SendTimeout = envOr("SEND_TIMEOUT", "60s");
  cfg.ClientMinRate = envOr("CLIENT_MIN_RATE", "500");
  cfg.MaxConnections = envOr("MAX_CONNECTIONS", "");
  cfg.ShopName = envOr("SHOP_NAME", "");
  cfg.ShopEmail = envOr("SHOP_EMAIL", "");
  cfg.ShopPhone = envOr("SHOP_PHONE", "");
  cfg.ProductImageType = envOr("PRODUCT_IMAGE_TYPE", "large_default");
  cfg.CardImageType = envOr("CARD_IMAGE_TYPE", "home_default");
  cfg.PrestaShopLegacyCookieKey = envOr("PRESTASHOP_LEGACY_COOKIE_KEY", "");

  bootstrap(cfg, &report);
  if (cfg.PrestaShopVersion.empty()) {
    cfg.PrestaShopVersion = kDefaultPrestaShopVersion;
    report.PrestaShopVersionSource = "default";
  }

  if (cfg.PrestaShopProxyTarget.empty())
    return Fail("PRESTASHOP_PROXY_TARGET is required");
  if (cfg.PrestaShopProjectRoot.empty() && cfg.PrestaShopBootstrap.empty() &&
      cfg.PrestaShopCookieKey.empty()) {
    return Fail("prestashop cookie configuration is incomplete");
  }
  if (cfg.PrestaShopDBDSN.empty())
    return Fail("PRESTASHOP_DB_DSN is required");
  // The prefix is pasted into SQL text in front of every table name.
  if (!validTablePrefix(cfg.PrestaShopTablePrefix))
    return Fail("invalid table prefix " + text::Quote(cfg.PrestaShopTablePrefix));
  if (!cfg.PrestaShopProxyHost.empty() && cfg.PrestaShopProxyHost != "target") {
    return Fail("PRESTASHOP_PROXY_HOST must be empty or \"target\", got " +
                text::Quote(cfg.PrestaShopProxyHost));
  }
  // Scrapes never reach the storefront's port, whatever addresses the two name.
  if (const std::string_view port = portOf(cfg.MetricsAddr);
      !port.empty() && port != "0" && port == portOf(cfg.AppAddr)) {
    return Fail("METRICS_ADDR " + text::Quote(cfg.MetricsAddr) +
                " must not use the port of APP_ADDR " + text::Quote(cfg.AppAddr));
  }
  return cfg;
}

}  // namespace tessary::config

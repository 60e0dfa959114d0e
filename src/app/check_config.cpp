/*
 * Builds one JSON object in memory and writes it to standard output only when it is complete, so a
 * usage error or a failed load prints nothing there. Usage errors return 2, a failed load or flush
 * returns 1. Durations and counts are printed as text and not parsed here, whereas the server
 * parses them while it starts.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "cookie/envelope.hpp"
#include "common/text.hpp"

namespace tessary::app {

namespace {

void field(std::string& out, std::string_view name, std::string_view value) {
  // The opening brace alone has size 1, so the first member gets no comma and each later one does:
  // "{" grows to {"AppAddr":"x" and then to {"AppAddr":"x","MetricsAddr":"y".
  if (out.size() > 1)
    out.push_back(',');
  text::AppendJSONString(out, name);
  out.push_back(':');
  text::AppendJSONString(out, value);
}

}  // namespace

// Loads the settings exactly as start-up does (no database is opened) and prints them as one
// JSON line, secrets fingerprinted, so an operator can see what the server would run with.
int CheckConfigCommand(std::span<char* const> args) {
  std::string host;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The option takes the next argument whatever it looks like, so "--host --host" sets the host
    // to "--host". A trailing "--host" without a value ends in the usage text, and a repeated
    // option keeps its last value.
    if (arg == "--host" && i + 1 < args.size()) {
      host = args[++i];
    } else {
      std::fputs("usage: tessary check-config [--host HOST]\n", stderr);
      return 2;
    }
  }

  config::LoadReport report;
  const Result<config::Config> loaded = config::Load(report);
  if (!loaded) {
    const std::string message = loaded.error().Wrap("load config").Message() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
  const config::Config& c = *loaded;

  std::string out = "{";
  field(out, "AppAddr", c.AppAddr);
  field(out, "MetricsAddr", c.MetricsAddr);
  field(out, "AppEnv", c.AppEnv);
  // field() prints whatever it is given, so a new setting that holds a password or key must pass
  // through RedactDSN or SecretFingerprint first.
  field(out, "AppDBDSN", config::RedactDSN(c.AppDBDSN));
  field(out, "AssetDir", c.AssetDir);
  field(out, "AssetManifestPath", c.AssetManifestPath);
  field(out, "PrestaShopBaseURL", c.PrestaShopBaseURL);
  field(out, "PrestaShopProxyTarget", c.PrestaShopProxyTarget);
  field(out, "PrestaShopVersion", c.PrestaShopVersion);
  field(out, "PrestaShopCookieKey", config::SecretFingerprint(c.PrestaShopCookieKey));
  field(out, "PrestaShopCookieIV", config::SecretFingerprint(c.PrestaShopCookieIV));
  field(out, "PrestaShopCookieName", c.PrestaShopCookieName);
  field(out, "PrestaShopDBDSN", config::RedactDSN(c.PrestaShopDBDSN));
  field(out, "PrestaShopDBDialect", c.PrestaShopDBDialect);
  field(out, "PrestaShopTablePrefix", c.PrestaShopTablePrefix);
  field(out, "PrestaShopProjectRoot", c.PrestaShopProjectRoot);
  field(out, "PrestaShopBootstrap", c.PrestaShopBootstrap);
  field(out, "RouteOwnershipConfig", c.RouteOwnershipConfig);
  field(out, "PrestaShopShopID", c.PrestaShopShopID);
  field(out, "DBMaxOpenConns", c.DBMaxOpenConns);
  field(out, "DBMaxIdleConns", c.DBMaxIdleConns);
  field(out, "DBPoolTimeout", c.DBPoolTimeout);
  field(out, "PageDBTimeout", c.PageDBTimeout);
  field(out, "NavCacheTTL", c.NavCacheTTL);
  field(out, "ShutdownTimeout", c.ShutdownTimeout);
  field(out, "ProxyConnectTimeout", c.ProxyConnectTimeout);
  field(out, "ProxyReadTimeout", c.ProxyReadTimeout);
  field(out, "KeepaliveTimeout", c.KeepaliveTimeout);
  field(out, "ClientBodyTimeout", c.ClientBodyTimeout);
  field(out, "SendTimeout", c.SendTimeout);
  field(out, "ClientMinRate", c.ClientMinRate);
  field(out, "MaxConnections", c.MaxConnections);
  field(out, "ShopName", c.ShopName);
  field(out, "ShopEmail", c.ShopEmail);
  field(out, "ShopPhone", c.ShopPhone);
  field(out, "ProductImageType", c.ProductImageType);
  field(out, "CardImageType", c.CardImageType);
  field(out, "PrestaShopLegacyCookieKey", config::SecretFingerprint(c.PrestaShopLegacyCookieKey));
  // Computed for the --host value, or for an empty host when the option is absent.
  field(out, "CookieName", c.DeriveCookieName(host));
  field(out, "PrestaShopVersionSource", report.PrestaShopVersionSource);
  // A problem with the key is shown as text in this member and does not change the exit status.
  field(out, "CookieKeyError", cookie::KeyError(c.PrestaShopCookieKey));
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output may be buffered, so an error such as a full disk can surface only at the
  // flush; its result decides the status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tessary::app

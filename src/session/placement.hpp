#pragma once

// Where and for how long the visitor cookie is written: its path, domain, secure flag, lifetime
// and SameSite, as PrestaShop scopes its own. Pure functions on plain values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::session {

enum class SameSite { Lax, Strict, None };

/// The shop's cookie settings, read once at start (LoadCookieSettings).
struct CookieSettings {
  /// The cookie path from the shop's main URL; absent without such a row (the product prefixes
  /// decide then).
  std::optional<std::string> Path;
  /// PS_COOKIE_LIFETIME_FO: hours until the cookie expires; 0 makes it a browser-session cookie.
  std::int64_t LifetimeHours = 480;
  /// PS_COOKIE_SAMESITE.
  session::SameSite SameSite = SameSite::Lax;
};

/// The cookie path PrestaShop uses for a shop's physical URI: "/" + the URI without leading and
/// trailing "/" or "\" + "/" ("/" for an empty one); bytes outside the path characters escaped.
[[nodiscard]] std::string cookiePathFromPhysicalURI(std::string_view physicalURI);

/// PS_COOKIE_LIFETIME_FO as hours: a non-negative integer, else 480; capped at 100 years.
[[nodiscard]] std::int64_t parseCookieLifetime(std::optional<std::string_view> value);

/// PS_COOKIE_SAMESITE: "Lax", "Strict" or "None" in any case, else Lax.
[[nodiscard]] SameSite parseSameSite(std::optional<std::string_view> value);

/// The directory holding the first product prefix that begins `requestPath`, with a trailing
/// "/"; "/" when none does.
[[nodiscard]] std::string requestCookiePath(std::string_view requestPath,
                                            const std::vector<std::string>& ownedPrefixes);

/// The Domain attribute for a Host header: its host name without port, one leading "." and
/// white space; empty wherever PrestaShop writes a host-only cookie (a host without a dot, such
/// as localhost or "shop:8080", or an IPv4 address: config::normalizedCookieDomain is empty),
/// for an IPv6 address, and for anything that is not a plain host name.
[[nodiscard]] std::string requestCookieDomain(std::string_view host);

/// True over TLS, or when the first X-Forwarded-Proto value is "https" in any case.
[[nodiscard]] bool requestCookieSecure(bool tls, std::string_view forwardedProto);

/// Everything the Set-Cookie header of one write needs.
struct CookieWrite {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;  ///< omitted when empty
  bool Secure = false;
};

/// The Set-Cookie header value: name=value, Expires and Max-Age (unless the lifetime is 0),
/// Path, Domain, Secure, HttpOnly and SameSite (None only with Secure, else Lax).
[[nodiscard]] std::string setCookieHeader(const CookieWrite& cookie,
                                          const CookieSettings& settings,
                                          std::chrono::system_clock::time_point now);

}  // namespace tessary::session

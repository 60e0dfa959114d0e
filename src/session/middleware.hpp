#pragma once

// The session middleware, innermost in the chain: finds and decodes PrestaShop's visitor cookie
// into the request's session slot; on the server's own pages it also gives a new visitor an
// anonymous session, applies the URL's language and the "market" choice, and writes the cookie
// back when its content changed. The stages after it then find the written cookie in the
// request's Cookie header, so a page that goes to PrestaShop after all brings it our visitor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "cookie/codec.hpp"
#include "cookie/session.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "routes/route.hpp"
#include "session/anonymous.hpp"
#include "session/placement.hpp"

namespace tessary::catalog {
class Service;
}

namespace tessary::session {

/// Gives the language a request's address names.
class LanguageResolver {
 public:
  virtual ~LanguageResolver() = default;
  /// The language id the decoded `path` names, or `fallback` when it names none.
  [[nodiscard]] virtual asio::awaitable<std::int64_t> ResolveLanguageID(
      std::string path, std::int64_t fallback) const = 0;
};

/// The catalog's language lookup as a LanguageResolver. The service must outlive it.
[[nodiscard]] std::shared_ptr<const LanguageResolver> CatalogLanguages(
    std::shared_ptr<const catalog::Service> catalog);

/// Settings of the middleware beyond its collaborators.
struct Options {
  CookieSettings Cookie;
  /// For "prestashop cookie decode failed" (WARN) and a failed bootstrap (ERROR); must outlive
  /// the middleware.
  log::Logger* Logger = nullptr;
  /// Supplies the time the cookie's Expires counts from; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Clock;
  /// Bootstraps, robots skipped and cookies that failed to decode; the default counts nothing.
  metrics::SessionMetrics Metrics;
};

/// Builds the middleware. `initializer`, `languageResolver` and `matcher` may be null (then no
/// bootstrap, no language, and ownership by the product prefixes of `cfg`). Immutable and safe
/// for concurrent requests.
[[nodiscard]] http::Middleware Session(
    config::Config cfg,
    std::shared_ptr<const cookie::Codec> codec,
    std::shared_ptr<const AnonymousSessionInitializer> initializer,
    std::shared_ptr<const LanguageResolver> languageResolver,
    std::shared_ptr<const routes::RouteMatcher> matcher,
    Options options);

/// With a matcher, its answer; otherwise whether a non-empty prefix begins `path`.
[[nodiscard]] bool ownsProductRoute(const std::vector<std::string>& prefixes,
                                    std::string_view path,
                                    const routes::RouteMatcher* matcher);

/// Whether the request is a view of one of our pages, so that the middleware may give it a
/// session, apply its language and market and write the cookie: a GET or HEAD (`method` as
/// received, so in upper case) for a path ownsProductRoute gives. Any other method at such an
/// address (a theme's form, a module's endpoint) is PrestaShop's and goes to it untouched.
[[nodiscard]] bool ownsRequest(std::string_view method,
                               const std::vector<std::string>& prefixes,
                               std::string_view path,
                               const routes::RouteMatcher* matcher);

/// Name and value of the request's PrestaShop cookie from a Cookie header text: the first cookie
/// named `configuredName`, else the first whose name begins with `cookiePrefix(configuredName)`,
/// else two empty texts. Both are views into `cookieHeaders`.
[[nodiscard]] std::pair<std::string_view, std::string_view> findPrestaShopCookie(
    std::span<const std::string_view> cookieHeaders, std::string_view configuredName);

/// The Cookie header value a request goes on with once the cookie `name` was written with
/// `value`, as the browser sends it from then on: the cookies of `cookieHeaders` in order, the
/// first named `name` with the new value (later ones of that name left out), or the cookie
/// added last when none had that name.
[[nodiscard]] std::string cookieHeaderWith(std::span<const std::string_view> cookieHeaders,
                                           std::string_view name,
                                           std::string_view value);

/// "PrestaShop-" for a name beginning with it; else the name up to its first "-"; else empty.
[[nodiscard]] std::string cookiePrefix(std::string_view configuredName);

/// Whether a session lacks what an anonymous visitor needs (never for a logged-in one).
[[nodiscard]] bool shouldBootstrapAnonymousSession(std::string_view rawCookie,
                                                   const cookie::SessionContext* session);

/// The host the cookie is named and scoped for: the request's Host header as received (the proxy
/// hands PrestaShop the same host, and a client's X-Forwarded-Host must not choose the name).
[[nodiscard]] std::string_view requestCookieHost(const http::RequestHeader& req);

/// Adds the visitor cookie `name`=`value` to the response: the shop's cookie path (else the one
/// of the product prefixes), the Host's domain, Secure over HTTPS, and the shop's lifetime and
/// SameSite.
void setPrestaShopCookie(http::Context& ctx,
                         const std::vector<std::string>& ownedPrefixes,
                         const CookieSettings& settings,
                         std::string_view name,
                         std::string_view value,
                         std::chrono::system_clock::time_point now);

/// The language the request's path names, with the session's as the fallback; 0 without a
/// resolver.
[[nodiscard]] asio::awaitable<std::int64_t> resolveRequestLanguageID(
    const http::Context& ctx,
    const cookie::SessionContext* session,
    const LanguageResolver* resolver);

/// Whether the cookie must be written: no cookie came, or the content changed.
[[nodiscard]] bool shouldSetSessionCookie(std::string_view rawCookie,
                                          const cookie::SessionContext* session);

}  // namespace tessary::session

#pragma once

// The navigation every page carries: the category menu and the header's language and market
// pickers, loaded for one request, with every link filled in for that request's URL.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/service.hpp"
#include "common/error.hpp"
#include "cookie/session.hpp"
#include "handlers/nav_cache.hpp"
#include "routes/route.hpp"

namespace tessary::handlers {

namespace asio = boost::asio;

/// What a page's links are built from. Owned by one request.
struct LinkContext {
  std::string Path;      ///< the decoded request path
  std::string RawQuery;  ///< the query as received, without "?"
  /// "/" and the first path segment when that segment names one of the shop's languages (its
  /// letter case kept), else empty: on a shop without language prefixes /men/12-shirt.html is
  /// the category "men", not a language.
  std::string LanguagePrefix;
};

/// Query parameters by name, names in ascending byte order, each name's values in their order.
using QueryParams = std::map<std::string, std::vector<std::string>, std::less<>>;

/// "/" and the first segment of `path` (surrounding "/" and white space removed) when that
/// segment is 2 to 5 bytes long, else empty. Only a candidate: the caller keeps it when the
/// segment names a language.
[[nodiscard]] std::string requestLanguagePrefix(std::string_view path);

/// `path` without a first segment that is one of the languages' codes (compared in lower case);
/// "/" when nothing remains.
[[nodiscard]] std::string stripLanguagePrefix(std::string_view path,
                                              const std::vector<catalog::LocaleOption>& languages);

/// The query split at "&" and each pair at its first "=", "+" and percent escapes decoded; empty
/// pairs, pairs that do not decode and pairs holding ";" are left out.
[[nodiscard]] QueryParams parseQuery(std::string_view raw);

/// `path` ("/" when empty) with the parameters as a form-encoded query (only ASCII letters,
/// digits and "-_.~" unescaped, space as "+"), or the path alone when there are none.
[[nodiscard]] std::string rebuildURL(std::string_view path, const QueryParams& params);

/// A decoded path made fit for a link again: bytes that would end or break a URL path ("%", "?",
/// "#", spaces, controls, quotes, non-ASCII) are percent-encoded; everything else stays.
[[nodiscard]] std::string linkPath(std::string_view decoded);

/// Sets every item's URL, at every depth, to its category link under `prefix`.
void assignMenuLinks(const routes::CategoryRoute& route,
                     std::string_view prefix,
                     std::vector<catalog::MenuItem>& items);

/// Each language's link: the current page in that language, the query kept unchanged.
void assignLanguageSwitchLinks(const LinkContext& request, catalog::HeaderLocaleData& data);

/// Each market's link: the current page with "market" set to "<country id>:<CODE>:<currency id>";
/// a country without a code or a currency keeps an empty URL.
void assignMarketSwitchLinks(const LinkContext& request, catalog::HeaderLocaleData& data);

/// The current page's URL showing grid page `page`: page 1 carries no "page" parameter; every
/// other parameter is kept.
[[nodiscard]] std::string gridPageURL(const LinkContext& request, std::int64_t page);

/// The menu with its links; an empty menu without a catalog service or a category route. The
/// catalog's error is returned unchanged. With a cache, the tree comes from it. `request` must
/// outlive the call.
[[nodiscard]] asio::awaitable<Result<std::vector<catalog::MenuItem>>> loadMenu(
    const LinkContext& request,
    std::shared_ptr<const catalog::Service> catalog,
    const routes::CategoryRoute* categories,
    std::int64_t language_id,
    std::int64_t shop_id,
    std::shared_ptr<NavigationCache> cache = nullptr);

/// The header's languages and markets with their links, the current ones picked by the language
/// id and the session's "iso_code_country"; an empty record without a catalog service. The
/// catalog's error is returned unchanged.
[[nodiscard]] asio::awaitable<Result<catalog::HeaderLocaleData>> loadHeaderLocale(
    const LinkContext& request,
    std::shared_ptr<const catalog::Service> catalog,
    const cookie::SessionContext& session,
    std::int64_t language_id,
    std::shared_ptr<NavigationCache> cache = nullptr);

}  // namespace tessary::handlers

/*
 * Builds the links of the menu, the language and market pickers and the grid pages for one
 * request, and loads the data that carries them. loadMenu and loadHeaderLocale fetch from the
 * cache or straight from the catalog, end up with a copy of their own, and pass it to the assign
 * functions, which write the URL fields in place. The request path arrives decoded, so it goes
 * through linkPath before it enters a switch or grid link. Language links pass the raw query on,
 * while market and grid links parse it, change one parameter and encode it again.
 */
#include "handlers/navigation.hpp"

#include <utility>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tessary::handlers {

namespace {

// Form encoding: letters, digits and "-_.~" stay, a space is "+", every other byte "%XX".
void appendFormEncoded(std::string& out, std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative; the cast gives the comparisons and
    // the escape a value from 0 to 255.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
}

std::optional<std::string> formDecode(std::string_view s) {
  // Plus signs turn into spaces before the percent escapes are decoded. The other way round, an
  // encoded plus would become a space too: "a%2Bb+c" has to give "a+b c".
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') {
      c = ' ';
    }
  }
  auto decoded = PercentDecode(plus);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

void assignLinks(const routes::CategoryRoute& route,
                 const std::string& prefix,
                 std::vector<catalog::MenuItem>& items) {
  for (catalog::MenuItem& item : items) {
    item.URL = route.BuildPath({.ID = item.ID, .Slug = item.Slug, .LanguagePrefix = prefix});
    // Each level of the tree gets the same prefix, so a child's link depends on its own id and
    // slug and not on its parent's.
    assignLinks(route, prefix, item.Children);
  }
}

}  // namespace

std::string requestLanguagePrefix(std::string_view path) {
  const std::string_view rest = text::TrimChar(path, '/');
  if (rest.empty()) {
    return {};
  }
  // Without a further slash find gives npos and substr takes all of the rest. "/en/12-shirt.html"
  // yields "/en" and "/men/12-shirt.html" yields "/men", while "/category/5" yields nothing
  // because its first segment has 8 bytes.
  const std::string_view segment = text::TrimASCIISpace(rest.substr(0, rest.find('/')));
  if (segment.size() < 2 || segment.size() > 5) {
    return {};
  }
  return "/" + std::string(segment);
}

std::string stripLanguagePrefix(std::string_view path,
                                const std::vector<catalog::LocaleOption>& languages) {
  const std::string_view rest = text::TrimChar(path, '/');
  if (rest.empty()) {
    return "/";
  }
  // The whole first segment is compared, never a leading part of it: with a language "en",
  // "/en/shoes" loses its prefix but "/english/shoes" stays as it is.
  const std::string_view first = rest.substr(0, rest.find('/'));
  const std::string lowered = text::ToLowerASCII(first);
  bool known = false;
  for (const catalog::LocaleOption& language : languages) {
    const std::string code = text::ToLowerASCII(text::TrimASCIISpace(language.Code));
    if (!code.empty() && code == lowered) {
      known = true;
      break;
    }
  }
  if (!known) {
    // The path is rebuilt with one leading slash even when no language is dropped, so callers can
    // put a prefix directly in front of it.
    return "/" + std::string(rest);
  }
  // The language was the only segment, as in "/EN", which leaves the home page.
  if (first.size() == rest.size()) {
    return "/";
  }
  // What follows the language segment, without the slashes that separated it.
  const std::string_view remaining = text::TrimChar(rest.substr(first.size()), '/');
  return remaining.empty() ? "/" : "/" + std::string(remaining);
}

QueryParams parseQuery(std::string_view raw) {
  QueryParams params;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // The rest of the query is cut off before the pair is examined, so the continue statements
    // below still move the loop forward. Without another "&" it becomes empty and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const auto eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    // A pair without "=" is a name with an empty value, and later "=" signs belong to the value:
    // "a=b=c" gives the name "a" and the value "b=c".
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      continue;
    }
    // A repeated name adds to its list instead of replacing it: "a=1&b=2&a=3" gives a the values 1
    // and 3, which rebuildURL writes as "a=1&a=3&b=2".
    params[std::move(*key)].push_back(std::move(*value));
  }
  return params;
}

// The path is copied as it is, so the caller must already have encoded it, as the callers here do
// with linkPath. Parameters come out in the map's name order, not in the order of the request, and
// a name that came without "=" gets one.
std::string rebuildURL(std::string_view path, const QueryParams& params) {
  std::string query;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!query.empty()) {
        query += '&';
      }
      appendFormEncoded(query, key);
      query += '=';
      appendFormEncoded(query, value);
    }
  }
  std::string url = path.empty() ? std::string("/") : std::string(path);
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

std::string linkPath(std::string_view decoded) {
  std::string out;
  out.reserve(decoded.size());
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    // The input is decoded, so a "%" in it is a literal character and must be escaped as well:
    // "/50% off" becomes "/50%25%20off". The slash is not in the list, which keeps the segments
    // apart. Applying this to an encoded path would escape it twice.
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      AppendPercentEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

void assignMenuLinks(const routes::CategoryRoute& route,
                     std::string_view prefix,
                     std::vector<catalog::MenuItem>& items) {
  assignLinks(route, std::string(prefix), items);
}

void assignLanguageSwitchLinks(const LinkContext& request, catalog::HeaderLocaleData& data) {
  if (data.Languages.empty()) {
    return;
  }
  // Computed once, as the page behind the prefix is the same for every language. It needs the
  // loaded language list to tell a prefix from an ordinary segment. From "/en/12-shirt.html" with
  // the query "page=2", the link for "fr" is "/fr/12-shirt.html?page=2".
  const std::string rest = linkPath(stripLanguagePrefix(request.Path, data.Languages));
  for (catalog::LocaleOption& language : data.Languages) {
    std::string url = "/" + text::ToLowerASCII(text::TrimASCIISpace(language.Code));
    // The home page is linked as "/fr", without a trailing slash.
    if (rest != "/") {
      url += rest;
    }
    if (!request.RawQuery.empty()) {
      url += '?';
      url += request.RawQuery;
    }
    language.URL = std::move(url);
  }
}

void assignMarketSwitchLinks(const LinkContext& request, catalog::HeaderLocaleData& data) {
  const std::string path = linkPath(request.Path);
  QueryParams params;
  bool parsed = false;
  for (catalog::LocaleOption& country : data.Countries) {
    const std::string code = text::ToUpperASCII(text::TrimASCIISpace(country.Code));
    if (code.empty() || country.CurrencyID == 0) {
      continue;
    }
    // The query is parsed at the first country that can have a link, then the same map serves the
    // others, since each pass overwrites the one parameter that differs.
    if (!parsed) {
      params = parseQuery(request.RawQuery);
      parsed = true;
    }
    // Assigning a new list drops every earlier "market" value, so the link holds exactly one.
    // Country 8 with code "fr" and currency 1 gives "8:FR:1", which appears in the URL as
    // "8%3AFR%3A1".
    params["market"] = {std::to_string(country.ID) + ":" + code + ":" +
                        std::to_string(country.CurrencyID)};
    country.URL = rebuildURL(path, params);
  }
}

std::string gridPageURL(const LinkContext& request, std::int64_t page) {
  QueryParams params = parseQuery(request.RawQuery);
  // The first page has a single URL, and 0 or a negative number leads there too. From
  // "page=3&sort=name", page 1 gives "?sort=name" and page 4 gives "?page=4&sort=name".
  if (page <= 1) {
    params.erase("page");
  } else {
    params["page"] = {std::to_string(page)};
  }
  return rebuildURL(linkPath(request.Path), params);
}

asio::awaitable<Result<std::vector<catalog::MenuItem>>> loadMenu(
    const LinkContext& request,
    std::shared_ptr<const catalog::Service> catalog,
    const routes::CategoryRoute* categories,
    std::int64_t language_id,
    std::int64_t shop_id,
    std::shared_ptr<NavigationCache> cache) {
  if (catalog == nullptr || categories == nullptr) {
    co_return std::vector<catalog::MenuItem>{};
  }
  std::vector<catalog::MenuItem> menu;
  if (cache) {
    Result<std::shared_ptr<const NavigationCache::Menu>> shared =
        co_await cache->GetMenu(catalog, language_id, shop_id);
    if (!shared) {
      co_return Fail(std::move(shared.error()));
    }
    menu = **shared;  // the links are this request's
  } else {
    Result<std::vector<catalog::MenuItem>> read =
        co_await catalog->GetCategoryMenu(language_id, shop_id);
    if (!read) {
      co_return Fail(std::move(read.error()));
    }
    menu = std::move(*read);
  }
  // Both the route and the request are read after the query has suspended this coroutine, so the
  // caller must keep both alive until it finishes.
  assignMenuLinks(*categories, request.LanguagePrefix, menu);
  co_return menu;
}

asio::awaitable<Result<catalog::HeaderLocaleData>> loadHeaderLocale(
    const LinkContext& request,
    std::shared_ptr<const catalog::Service> catalog,
    const cookie::SessionContext& session,
    std::int64_t language_id,
    std::shared_ptr<NavigationCache> cache) {
  if (catalog == nullptr) {
    co_return catalog::HeaderLocaleData{};
  }
  std::string country;
  if (const auto it = session.Values.find("iso_code_country"); it != session.Values.end()) {
    country = std::string(text::TrimASCIISpace(it->second));
  }
  Result<catalog::HeaderLocaleData> data;
  // A cached record is shared between visitors, so it is asked for by language alone and the
  // country is applied to the copy afterwards. The direct query gets the country as an argument.
  if (cache) {
    Result<std::shared_ptr<const catalog::HeaderLocaleData>> shared =
        co_await cache->GetLocale(catalog, language_id);
    if (!shared) {
      co_return Fail(std::move(shared.error()));
    }
    // A full copy, because the picks and links written below must not reach the shared record that
    // other requests are reading.
    data = **shared;
    // The lists are every visitor's; the current options are this one's.
    data->CurrentLanguage = catalog::pickLocaleOptionByID(data->Languages, language_id);
    data->CurrentCountry = catalog::pickLocaleOptionByCode(data->Countries, country);
  } else {
    data = co_await catalog->GetHeaderLocale(language_id, std::move(country));
    if (!data) {
      co_return Fail(std::move(data.error()));
    }
  }
  // CurrentLanguage and CurrentCountry were copied before this, so they carry no link.
  assignLanguageSwitchLinks(request, *data);
  assignMarketSwitchLinks(request, *data);
  co_return data;
}

}  // namespace tessary::handlers

/*
 * Carries the product or category a request was matched to through the request context, and
 * settles what a page does before and instead of rendering. Setters store ids and slugs under
 * fixed keys, and the readers fetch them back with 0 or empty text standing for a missing value.
 * The page language comes from the path when its first segment names one, otherwise from the
 * session. A request then either goes on to its page, passes to the shop through the fallback, or
 * ends in a fixed 503 page that needs no database.
 */
#include "handlers/page.hpp"

#include "common/text.hpp"

namespace tessary::handlers {

namespace {

// Each key is shared by one setter and one reader, so the two sides cannot drift apart in
// spelling.
constexpr std::string_view kProductIDKey = "product_id";
constexpr std::string_view kProductSlugKey = "product_slug";
constexpr std::string_view kCategoryIDKey = "category_id";
constexpr std::string_view kCategorySlugKey = "category_slug";

// The page a visitor sees while the shop's database cannot serve pages: small and complete, with
// nothing that needs the database (no menu, no prices). "Try again" reloads the same address.
constexpr std::string_view kUnavailablePage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"robots\" content=\"noindex\"><title>Temporarily unavailable</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:system-ui,sans-serif;background:#0c0a09;color:#e7e5e4}main{max-width:32rem;"
    "padding:2rem;text-align:center}h1{font-size:1.75rem;margin:0 0 1rem}a{color:#fbbf24}</style>"
    "</head><body><main><h1>This page is temporarily unavailable</h1>"
    "<p>The shop is very busy or under maintenance. Please try again in a few moments.</p>"
    "<p><a href=\"\">Try again</a></p></main></body></html>\n";
// Seconds a client is asked to wait: long enough for a burst to drain, short for a visitor.
constexpr std::string_view kRetryAfterSeconds = "5";

// An absent key, a value of another type and a stored 0 all come back as 0, so callers cannot tell
// them apart.
std::int64_t int64Value(const http::Context& c, std::string_view key) {
  const http::Value* v = c.Get(key);
  const std::int64_t* id = v == nullptr ? nullptr : v->Int();
  return id == nullptr ? 0 : *id;
}

// Returns a copy, so the text stays valid even if the context's value is later replaced.
std::string textValue(const http::Context& c, std::string_view key) {
  const http::Value* v = c.Get(key);
  const std::string* text = v == nullptr ? nullptr : v->Text();
  return text == nullptr ? std::string() : *text;
}

}  // namespace

void SetProductID(http::Context& c, std::int64_t id) {
  c.Set(kProductIDKey, id);
}
void SetProductSlug(http::Context& c, std::string slug) {
  c.Set(kProductSlugKey, std::move(slug));
}
void SetCategoryID(http::Context& c, std::int64_t id) {
  c.Set(kCategoryIDKey, id);
}
void SetCategorySlug(http::Context& c, std::string slug) {
  c.Set(kCategorySlugKey, std::move(slug));
}

std::int64_t productID(const http::Context& c) {
  return int64Value(c, kProductIDKey);
}
std::string productSlug(const http::Context& c) {
  return textValue(c, kProductSlugKey);
}
std::int64_t categoryID(const http::Context& c) {
  return int64Value(c, kCategoryIDKey);
}
std::string categorySlug(const http::Context& c) {
  return textValue(c, kCategorySlugKey);
}

std::int64_t int64Default(std::optional<std::int64_t> value, std::int64_t fallback) noexcept {
  return !value || *value == 0 ? fallback : *value;
}

// The arguments are held by reference across the lookup, so they must outlive the await.
asio::awaitable<PageLanguage> resolvePageLanguage(const http::Context& c,
                                                  const catalog::Service& catalog,
                                                  const cookie::SessionContext& s) {
  PageLanguage page;
  page.Links.Path = c.Path();
  page.Links.RawQuery = std::string(c.RawQuery());
  page.LanguageID = int64Default(s.LanguageID, 1);
  std::string prefix = requestLanguagePrefix(page.Links.Path);
  if (prefix.empty()) {
    co_return page;  // no segment that could name a language: no query
  }
  // An empty result carries no reason; whatever the cause, the page keeps the session's language
  // and an empty link prefix. For "/men/12-shirt.html" the candidate "/men" costs one lookup and
  // is then dropped.
  const std::optional<std::int64_t> found = co_await catalog.LookupLanguageID(page.Links.Path);
  if (found) {
    // Id and prefix change together, so links never carry a prefix for a language the page is not
    // in.
    page.LanguageID = *found;
    page.Links.LanguagePrefix = std::move(prefix);
  }
  co_return page;
}

asio::awaitable<Result<void>> fallBack(const Fallback& fallback,
                                       http::Context& c,
                                       std::string_view reason) {
  if (!fallback.shop) {
    co_return Fail(Error::HTTP(404, std::string(reason)));
  }
  if (fallback.logger != nullptr) {
    // Logged before the handover, so the line exists even when the shop's handler then fails.
    fallback.logger->Info("route fallback",
                          {{"owner", "prestashop"}, {"path", c.Path()}, {"reason", reason}});
  }
  co_return co_await fallback.shop(c);
}

Error pageDeadlinePassed(std::chrono::milliseconds limit) {
  return Error::Unavailable("page database lookups took longer than " +
                            std::to_string(limit.count()) + "ms");
}

// The error's text goes only to the log. The result returned is that of writing the response, so
// the caller does not see `error` again.
asio::awaitable<Result<void>> answerUnavailable(http::Context& c,
                                                log::Logger* logger,
                                                const Error& error) {
  if (logger != nullptr)
    logger->Error("request failed", {{"status", 503}, {"error", error.Message()}});
  // Headers and status are set before End, which sends the body.
  auto& w = c.Response();
  w.Header().set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  w.Header().set(http::bhttp::field::retry_after, kRetryAfterSeconds);
  w.Header().set(http::bhttp::field::cache_control, "no-store");
  w.SetStatus(503);
  co_return co_await w.End(kUnavailablePage);
}

std::int64_t requestedGridPage(std::string_view raw_query) {
  const QueryParams params = parseQuery(raw_query);
  const auto it = params.find("page");
  // The emptiness check protects the front() call below.
  if (it == params.end() || it->second.empty()) {
    return 1;
  }
  const auto page = text::ParseNonNegativeInt64(it->second.front());
  // "page=3&page=7" gives 3 and "page=0" gives 1. There is no upper bound here, so a number beyond
  // the last grid page reaches the caller.
  return page && *page >= 1 ? *page : 1;
}

}  // namespace tessary::handlers

#pragma once

// What the product and category handlers share: the request-context keys, the language and
// shop of a page, the fallback to the shop, running independent lookups side by side within the
// page's database deadline, and the answer when the database is out of reach.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/service.hpp"
#include "common/error.hpp"
#include "cookie/session.hpp"
#include "handlers/navigation.hpp"
#include "http/context.hpp"
#include "log/logger.hpp"

namespace tessary::handlers {

namespace asio = boost::asio;

/// Where a page that is not ours goes: the shop, after one "route fallback" line.
struct Fallback {
  /// Passes the request to PrestaShop. Empty: the handler answers 404 with its message instead.
  http::Handler shop;
  log::Logger* logger = nullptr;
};

void SetProductID(http::Context& c, std::int64_t id);
void SetProductSlug(http::Context& c, std::string slug);
void SetCategoryID(http::Context& c, std::int64_t id);
void SetCategorySlug(http::Context& c, std::string slug);

/// The value under "product_id" when it is a 64-bit integer, else 0.
[[nodiscard]] std::int64_t productID(const http::Context& c);
/// The value under "product_slug" when it is a non-empty text, else empty (the catch-all route
/// these pages are served from has no "slug" parameter).
[[nodiscard]] std::string productSlug(const http::Context& c);
[[nodiscard]] std::int64_t categoryID(const http::Context& c);
[[nodiscard]] std::string categorySlug(const http::Context& c);

/// `fallback` when `value` is absent or 0, else the value (negative values pass).
[[nodiscard]] std::int64_t int64Default(std::optional<std::int64_t> value,
                                        std::int64_t fallback) noexcept;

/// The page's language and the request's link context. The first path segment is looked up once:
/// when it names a language, that language is the page's and the segment is the links' prefix;
/// otherwise the session's language (1 when it has none) and no prefix.
struct PageLanguage {
  std::int64_t LanguageID = 1;
  LinkContext Links;
};
[[nodiscard]] asio::awaitable<PageLanguage> resolvePageLanguage(const http::Context& c,
                                                                const catalog::Service& catalog,
                                                                const cookie::SessionContext& s);

/// Logs "route fallback" and lets the shop answer; without a shop, HTTP 404 with `reason`.
[[nodiscard]] asio::awaitable<Result<void>> fallBack(const Fallback& fallback,
                                                     http::Context& c,
                                                     std::string_view reason);

/// How long a page waits for its database lookups unless told otherwise (PAGE_DB_TIMEOUT).
inline constexpr std::chrono::milliseconds kDefaultPageDBTimeout{10000};

/// The Unavailable error of a page whose lookups outlasted `limit`.
[[nodiscard]] Error pageDeadlinePassed(std::chrono::milliseconds limit);

/// Answers 503 with the pages' own small HTML error page, "Retry-After" and "Cache-Control:
/// no-store" (a cache must not keep it), after one ERROR "request failed" line with the status
/// and `error`. Nothing must have been written yet.
[[nodiscard]] asio::awaitable<Result<void>> answerUnavailable(http::Context& c,
                                                              log::Logger* logger,
                                                              const Error& error);

/// The first failure of `results` in their order, or null.
template <typename... R>
[[nodiscard]] const Error* firstFailure(const R&... results) noexcept {
  const Error* first = nullptr;
  auto look = [&first](const auto& result) {
    if (first == nullptr && !result)
      first = &result.error();
  };
  (look(results), ...);
  return first;
}

/// The grid page named by the query's first "page" value: a missing, non-numeric or < 1 value is
/// page 1.
[[nodiscard]] std::int64_t requestedGridPage(std::string_view raw_query);

namespace detail {
template <typename Tuple, std::size_t... I>
auto takeResults(Tuple& all, std::index_sequence<I...>) {
  // Layout: completion order, then (exception, value) per operation.
  for (const std::exception_ptr& e : {std::get<1 + 2 * I>(all)...}) {
    if (e) {
      std::rethrow_exception(e);
    }
  }
  return std::make_tuple(std::move(std::get<2 + 2 * I>(all))...);
}
}  // namespace detail

/// Runs the lookups side by side on the calling coroutine's executor (each database query takes
/// its own pooled connection, or waits its turn at the pool's limit) and waits for every one of
/// them. Cancelling the caller cancels every lookup still running. An exception of one is
/// rethrown after all have ended.
template <typename... T>
asio::awaitable<std::tuple<T...>> allOf(asio::awaitable<T>... lookups) {
  auto executor = co_await asio::this_coro::executor;
  auto all = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(executor, std::move(lookups), asio::deferred)...)
                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return detail::takeResults(all, std::index_sequence_for<T...>{});
}

/// What `withinDeadline` gives back: the lookups' own result, and whether the deadline passed
/// before they ended (they were then cancelled, and their result holds the cancellations).
template <typename T>
struct Deadlined {
  T value;
  bool passed = false;
};

/// Runs `lookups` and waits for their result; once `limit` has passed, cancels them (a statement
/// still running is stopped on the server) and waits for them to end. A cancellation of the
/// caller reaches the lookups as before. A zero limit arms no timer. An exception of the lookups
/// is rethrown.
template <typename T>
asio::awaitable<Deadlined<T>> withinDeadline(std::chrono::milliseconds limit,
                                             asio::awaitable<T> lookups) {
  if (limit.count() <= 0) {
    T value = co_await std::move(lookups);
    co_return Deadlined<T>{std::move(value), false};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto all = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(executor, std::move(lookups), asio::deferred),
                 timer.async_wait(asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Layout: completion order, the lookups' exception and value, the timer's error.
  if (const std::exception_ptr& failure = std::get<1>(all)) {
    std::rethrow_exception(failure);
  }
  const bool passed = std::get<0>(all)[0] == 1 && !std::get<3>(all);
  co_return Deadlined<T>{std::move(std::get<2>(all)), passed};
}

}  // namespace tessary::handlers

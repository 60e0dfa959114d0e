#pragma once

// The pages' navigation data kept in memory for a short while: the menu tree per shop and
// language, and the header's languages and markets per language. They are the same for every
// visitor, and the menu alone costs the database milliseconds per page on a large catalog. The
// links are still built per request, from the request's own URL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/service.hpp"
#include "common/error.hpp"
#include "metrics/server_metrics.hpp"

namespace tessary::handlers {

namespace asio = boost::asio;

/// NAV_CACHE_TTL: a whole number of seconds, or one followed by "ms", "s" or "m" ("30s",
/// "500ms"); "0" turns the cache off. Anything else is an error naming the setting.
[[nodiscard]] Result<std::chrono::milliseconds> ParseNavCacheTTL(std::string_view text);

/// Shared by every request of the process; safe for concurrent use. A lookup answers from memory
/// while its entry is younger than the lifetime; otherwise one query refills it, however many
/// requests miss at once (they all wait for that one query). A failed query is not kept: each
/// waiting request gets its error and the next one asks again. The query runs on its own, apart
/// from the request that started it, so a visitor who goes away does not fail the others.
///
/// Each thread keeps a copy of what it last read from the shared tables, with the same expiry, and
/// answers from it without taking a lock: the shared tables and their lock are only reached when
/// an entry is missing or has expired, a few times per lifetime and thread.
class NavigationCache : public std::enable_shared_from_this<NavigationCache> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Menu = std::vector<catalog::MenuItem>;
  /// Reads one menu from the shop; what a miss runs.
  using MenuQuery = std::function<asio::awaitable<Result<Menu>>()>;

  /// `ttl` 0: every call queries. `max_entries` bounds each table; keys beyond it are served
  /// without being kept. `metrics` counts hits, misses and fills (the default, nothing).
  explicit NavigationCache(std::chrono::milliseconds ttl,
                           Clock clock = nullptr,
                           std::size_t max_entries = 1024,
                           metrics::NavCacheMetrics metrics = {});

  [[nodiscard]] bool Enabled() const noexcept { return ttl_.count() > 0; }

  /// The menu of a shop in a language, without links.
  [[nodiscard]] asio::awaitable<Result<std::shared_ptr<const Menu>>> GetMenu(
      std::shared_ptr<const catalog::Service> catalog, std::int64_t language_id,
      std::int64_t shop_id);
  /// The same with the query given (GetMenu above gives the catalog's). A query that throws, or
  /// whose loop goes away while it runs, fails the requests waiting on it like a failed query.
  [[nodiscard]] asio::awaitable<Result<std::shared_ptr<const Menu>>> GetMenu(
      std::int64_t language_id, std::int64_t shop_id, MenuQuery query);

  /// The active languages and markets in a language, without links; the current options are
  /// the caller's to pick.
  [[nodiscard]] asio::awaitable<Result<std::shared_ptr<const catalog::HeaderLocaleData>>>
  GetLocale(std::shared_ptr<const catalog::Service> catalog, std::int64_t language_id);

  /// How many queries the cache has run (for tests and diagnostics).
  [[nodiscard]] std::uint64_t Fills() const;

  struct Key {
    std::int64_t a = 0, b = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::int64_t>()(k.a) * 31 + std::hash<std::int64_t>()(k.b);
    }
  };
  template <typename T>
  class Flight;
  template <typename T>
  class FlightEnd;
  template <typename T>
  struct Entry {
    std::chrono::steady_clock::time_point expires{};
    std::shared_ptr<const T> value;
    std::shared_ptr<Flight<T>> flight;  // the query under way, if any
  };
  template <typename T>
  struct Copy {
    std::chrono::steady_clock::time_point expires{};
    std::shared_ptr<const T> value;
  };
  struct ThreadCopies;

 private:
  template <typename T>
  std::unordered_map<Key, Copy<T>, KeyHash>& threadCopies() const;
  template <typename T, typename Fill>
  asio::awaitable<Result<std::shared_ptr<const T>>> get(
      std::unordered_map<Key, Entry<T>, KeyHash>& table, Key key, Fill fill);
  template <typename T, typename Fill>
  static asio::awaitable<void> refill(std::shared_ptr<NavigationCache> self,
                                      std::unordered_map<Key, Entry<T>, KeyHash>* table,
                                      Key key,
                                      std::shared_ptr<Flight<T>> flight,
                                      Fill fill);

  const std::uint64_t id_;  // tells this cache's thread copies from those of an earlier cache
  std::chrono::milliseconds ttl_;
  Clock clock_;
  std::size_t max_entries_;
  mutable std::mutex mu_;  // guards the tables; held only for a lookup or an update
  std::unordered_map<Key, Entry<Menu>, KeyHash> menus_;
  std::unordered_map<Key, Entry<catalog::HeaderLocaleData>, KeyHash> locales_;
  std::uint64_t fills_ = 0;
  const metrics::NavCacheMetrics metrics_;
};

}  // namespace tessary::handlers

#include "handlers/nav_cache.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <type_traits>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"

namespace tessary::handlers {

// "ms" is tested before "s" because "500ms" ends in both. A number without a suffix counts as
// seconds: "30" gives 30000 ms, "2m" gives 120000.
Result<std::chrono::milliseconds> ParseNavCacheTTL(std::string_view text) {
  std::string_view digits = text;
  std::int64_t scale = 1000;
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    scale = 1;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
  } else if (digits.ends_with("m")) {
    digits.remove_suffix(1);
    scale = 60'000;
  }
  const auto n = text::ParseNonNegativeInt64(digits);
  // Dividing the limit avoids overflow in the product below: with "m", the largest number accepted
  // is 153722867280912.
  if (!n || *n > std::numeric_limits<std::int64_t>::max() / scale) {
    return Fail("NAV_CACHE_TTL must be a duration such as 30s, 500ms or 0, got \"" +
                std::string(text) + "\"");
  }
  return std::chrono::milliseconds(*n * scale);
}

// The waiters of one query. Completion hands the result to each waiter on its own executor.
template <typename T>
class NavigationCache::Flight {
 public:
  using Value = Result<std::shared_ptr<const T>>;

  void Complete(Value value) {
    // The waiters are swapped out under the lock and resumed after it is released, so no handler
    // is posted while the mutex is held.
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    for (auto& resume : waiters)
      resume();
  }

  asio::awaitable<Value> Wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          // std::function needs a copyable callable and the completion handler is move-only, hence
          // the shared pointer. Running `resume` moves the handler out, so it may run only once.
          auto held = std::make_shared<Handler>(std::move(handler));
          auto resume = [held] {
            auto executor = asio::get_associated_executor(*held);
            asio::post(executor, std::move(*held));
          };
          std::unique_lock lock(mu_);
          // The test and the registration below share one lock; otherwise a Complete between them
          // would miss this waiter for good.
          if (value_) {
            lock.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        asio::use_awaitable);
    std::lock_guard lock(mu_);
    co_return *value_;
  }

 private:
  std::mutex mu_;
  std::optional<Value> value_;
  std::vector<std::function<void()>> waiters_;
};

namespace {
// Pre-incremented in the constructor, so ids start at 1 and the 0 in a fresh ThreadCopies matches
// no cache. Unlike an address, an id does not recur when a cache is destroyed and another created.
std::atomic<std::uint64_t> g_cacheIDs{0};
}  // namespace

struct NavigationCache::ThreadCopies {
  std::uint64_t cache = 0;  // the id of the cache these belong to
  std::unordered_map<Key, Copy<Menu>, KeyHash> menus;
  std::unordered_map<Key, Copy<catalog::HeaderLocaleData>, KeyHash> locales;
};

// One set of copies per thread, for the cache that last used it: a process has one cache, and a
// test that makes another starts that thread's copies afresh.
template <typename T>
std::unordered_map<NavigationCache::Key, NavigationCache::Copy<T>, NavigationCache::KeyHash>&
NavigationCache::threadCopies() const {
  thread_local ThreadCopies copies;
  if (copies.cache != id_) {
    copies = ThreadCopies{};
    copies.cache = id_;
  }
  if constexpr (std::is_same_v<T, Menu>)
    return copies.menus;
  else
    return copies.locales;
}

NavigationCache::NavigationCache(std::chrono::milliseconds ttl, Clock clock,
                                 std::size_t max_entries, metrics::NavCacheMetrics metrics)
    : id_(++g_cacheIDs),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_entries_(max_entries),
      metrics_(metrics) {}

// Counts refills started, failed ones included. Queries that bypass the table, because the cache
// is disabled or full, are not counted.
std::uint64_t NavigationCache::Fills() const {
  std::lock_guard lock(mu_);
  return fills_;
}

// Ends a flight however its query ends: with the query's result, with the exception it threw, or,
// when the query's loop goes away with the query still suspended (its frame is then destroyed
// without resuming), with an error. Without it a flight that never completes keeps its key's
// requests waiting forever, on every loop, and no later request would start another query.
template <typename T>
class NavigationCache::FlightEnd {
 public:
  FlightEnd(std::shared_ptr<NavigationCache> self,
            std::unordered_map<Key, Entry<T>, KeyHash>* table,
            Key key,
            std::shared_ptr<Flight<T>> flight)
      : self_(std::move(self)), table_(table), key_(key), flight_(std::move(flight)) {}
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;

  ~FlightEnd() {
    {
      std::lock_guard lock(self_->mu_);
      Entry<T>& entry = (*table_)[key_];
      if (result_) {
        entry.value = *result_;
        entry.expires = self_->clock_() + self_->ttl_;
      }
      // Cleared after a failure too: the next request starts a query of its own.
      entry.flight.reset();
    }
    flight_->Complete(std::move(result_));
  }

  void Set(Result<std::shared_ptr<const T>> result) { result_ = std::move(result); }

 private:
  std::shared_ptr<NavigationCache> self_;
  std::unordered_map<Key, Entry<T>, KeyHash>* table_;
  Key key_;
  std::shared_ptr<Flight<T>> flight_;
  Result<std::shared_ptr<const T>> result_ = Fail("navigation query abandoned");
};

template <typename T, typename Fill>
asio::awaitable<void> NavigationCache::refill(std::shared_ptr<NavigationCache> self,
                                              std::unordered_map<Key, Entry<T>, KeyHash>* table,
                                              Key key,
                                              std::shared_ptr<Flight<T>> flight,
                                              Fill fill) {
  FlightEnd<T> end(std::move(self), table, key, std::move(flight));
  // Nobody above this coroutine would see an exception (it runs detached): the waiters get it as
  // their error instead.
  try {
    end.Set(co_await fill());
  } catch (const std::exception& e) {
    end.Set(Fail(std::string("navigation query threw: ") + e.what()));
  } catch (...) {
    end.Set(Fail("navigation query threw"));
  }
}

template <typename T, typename Fill>
asio::awaitable<Result<std::shared_ptr<const T>>> NavigationCache::get(
    std::unordered_map<Key, Entry<T>, KeyHash>& table, Key key, Fill fill) {
  if (!Enabled()) {
    metrics_.misses.Inc();
    co_return co_await fill();
  }
  // Not kept across a suspension: the request may resume on another thread.
  auto& copies = threadCopies<T>();
  const auto now = clock_();
  if (auto it = copies.find(key); it != copies.end() && now < it->second.expires) {
    metrics_.hits.Inc();
    co_return it->second.value;
  }
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight<T>> flight;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto it = table.find(key);
    if (it != table.end()) {
      if (it->second.value && now < it->second.expires) {
        copies[key] = Copy<T>{it->second.expires, it->second.value};
        metrics_.hits.Inc();
        co_return it->second.value;
      }
      flight = it->second.flight;
    }
    if (!flight) {
      if (it == table.end() && table.size() >= max_entries_) {
        // A full table keeps what it has; this key is served without being kept.
        flight = nullptr;
      } else {
        flight = std::make_shared<Flight<T>>();
        table[key].flight = flight;
        ++fills_;
        metrics_.fills.Inc();
        start = true;
      }
    }
  }
  metrics_.misses.Inc();
  if (start) {
    // Started outside the lock: the query may complete before co_spawn returns.
    asio::co_spawn(executor, refill<T>(shared_from_this(), &table, key, flight, fill),
                   asio::detached);
  }
  if (!flight)
    co_return co_await fill();
  co_return co_await flight->Wait();
}

namespace {

using Menu = NavigationCache::Menu;
using Locale = catalog::HeaderLocaleData;

asio::awaitable<Result<Menu>> queryMenu(std::shared_ptr<const catalog::Service> catalog,
                                        std::int64_t language_id, std::int64_t shop_id) {
  co_return co_await catalog->GetCategoryMenu(language_id, shop_id);
}

asio::awaitable<Result<std::shared_ptr<const Menu>>> fillMenu(NavigationCache::MenuQuery query) {
  Result<Menu> menu = co_await query();
  if (!menu)
    co_return Fail(std::move(menu.error()));
  co_return std::make_shared<const Menu>(std::move(*menu));
}

asio::awaitable<Result<std::shared_ptr<const Locale>>> fillLocale(
    std::shared_ptr<const catalog::Service> catalog, std::int64_t language_id) {
  // The current options depend on the visitor; the caller picks them from these lists.
  Result<Locale> locale = co_await catalog->GetHeaderLocale(language_id, "");
  if (!locale)
    co_return Fail(std::move(locale.error()));
  co_return std::make_shared<const Locale>(std::move(*locale));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<const NavigationCache::Menu>>> NavigationCache::GetMenu(
    std::shared_ptr<const catalog::Service> catalog, std::int64_t language_id,
    std::int64_t shop_id) {
  auto query = [catalog, language_id, shop_id] {
    return queryMenu(catalog, language_id, shop_id);
  };
  co_return co_await GetMenu(language_id, shop_id, std::move(query));
}

asio::awaitable<Result<std::shared_ptr<const NavigationCache::Menu>>> NavigationCache::GetMenu(
    std::int64_t language_id, std::int64_t shop_id, MenuQuery query) {
  auto fill = [query = std::move(query)] { return fillMenu(query); };
  co_return co_await get<Menu>(menus_, Key{shop_id, language_id}, std::move(fill));
}

asio::awaitable<Result<std::shared_ptr<const catalog::HeaderLocaleData>>>
NavigationCache::GetLocale(std::shared_ptr<const catalog::Service> catalog,
                           std::int64_t language_id) {
  auto fill = [catalog, language_id] { return fillLocale(catalog, language_id); };
  // The shop is not part of this key, so all shops share a language's lists. Language 2 gives {2,
  // 0}, which cannot clash with a menu key because the tables are separate.
  co_return co_await get<Locale>(locales_, Key{language_id, 0}, std::move(fill));
}

}  // namespace tessary::handlers

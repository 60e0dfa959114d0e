// The navigation cache on a real shop database: lifetime, one query for simultaneous misses,
// failures not kept, per-visitor picks, the bound on its tables; and queries that never answer.

#include "handlers/nav_cache.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cookie/session.hpp"
#include "handlers/navigation.hpp"
#include "handlers/page.hpp"
#include "handlers/page_shop.hpp"
#include "metrics/registry.hpp"
#include "metrics/samples.hpp"
#include "metrics/server_metrics.hpp"
#include "prestashop/live.hpp"

namespace tessary::handlers {
namespace {

using namespace std::chrono_literals;

TEST(NavCacheTTL, Parse) {
  const struct {
    const char* text;
    long long ms;  // -1: an error
  } cases[] = {
      {"30s", 30'000}, {"0", 0},      {"45", 45'000},  {"500ms", 500}, {"2m", 120'000},
      {"0s", 0},       {"", -1},      {"s", -1},       {"-1s", -1},    {"1h", -1},
      {"1.5s", -1},    {" 3s", -1},   {"99999999999999999999s", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseNavCacheTTL(c.text);
    if (c.ms < 0) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message().rfind("NAV_CACHE_TTL must be", 0), 0u);
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->count(), c.ms) << c.text;
    }
  }
}

class NavCache : public ::testing::Test {
 protected:
  std::shared_ptr<NavigationCache> cache(std::chrono::milliseconds ttl, std::size_t max = 1024) {
    return std::make_shared<NavigationCache>(ttl, [this] { return now_.load(); }, max);
  }
  std::vector<std::string> topNames(const std::shared_ptr<NavigationCache>& c, std::int64_t lang,
                                    std::int64_t shop = 1) {
    auto menu = live_.Run(c->GetMenu(catalog_, lang, shop));
    EXPECT_TRUE(menu.has_value()) << menu.error().Message();
    std::vector<std::string> names;
    if (menu) {
      for (const auto& item : **menu)
        names.push_back(item.Name);
    }
    return names;
  }
  void addCategory() {
    testsupport::ExecSQL(db_,
                         "INSERT INTO ps_category (id_category, id_parent, level_depth, active, "
                         "date_add, date_upd) VALUES (30, 2, 2, 1, NOW(), NOW());"
                         "INSERT INTO ps_category_lang (id_category, id_shop, id_lang, name, "
                         "link_rewrite) VALUES (30, 1, 1, 'New', 'new'), (30, 1, 2, 'Nové', 'nove');"
                         "INSERT INTO ps_category_shop (id_category, id_shop, position) VALUES "
                         "(30, 1, 9)");
  }

  testsupport::TestDatabase db_ = pagetest::CreatePageShop("nav_cache");
  prestashop::LiveDB live_{db_};
  std::shared_ptr<const catalog::Service> catalog_ =
      std::make_shared<const catalog::Service>(live_.db(), "ps_");
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

TEST_F(NavCache, AMenuIsKeptForItsLifetimeThenReadAgain) {
  auto c = cache(30s);
  const std::vector<std::string> before{"Accessories", "Clothes", "Sale"};
  EXPECT_EQ(topNames(c, 1), before);
  addCategory();
  now_ = now_.load() + 29s;
  EXPECT_EQ(topNames(c, 1), before);  // still within its lifetime
  EXPECT_EQ(c->Fills(), 1u);
  // Another language is another entry, read now.
  EXPECT_EQ(topNames(c, 2), (std::vector<std::string>{"Doplňky", "Oblečení", "Výprodej", "Nové"}));
  now_ = now_.load() + 2s;
  EXPECT_EQ(topNames(c, 1), (std::vector<std::string>{"Accessories", "Clothes", "Sale", "New"}));
  EXPECT_EQ(c->Fills(), 3u);

  // Off: every call reads the database.
  auto off = cache(0ms);
  EXPECT_FALSE(off->Enabled());
  EXPECT_EQ(topNames(off, 1).size(), 4u);
  testsupport::ExecSQL(db_, "UPDATE ps_category SET active = 0 WHERE id_category = 30");
  EXPECT_EQ(topNames(off, 1).size(), 3u);
  EXPECT_EQ(off->Fills(), 0u);
}

TEST_F(NavCache, HitsMissesAndFillsAreCounted) {
  metrics::Registry registry;
  const auto counts = metrics::NavCacheMetrics::Register(registry);
  const auto count = [&](const char* name) {
    return metricstest::Sample(registry.Expose(), name).value_or(-1);
  };
  auto c = std::make_shared<NavigationCache>(30s, [this] { return now_.load(); }, 1024, counts);
  topNames(c, 1);  // a miss, filled
  topNames(c, 1);  // from this thread's copy
  topNames(c, 2);  // another entry: a miss, filled
  now_ = now_.load() + 31s;
  topNames(c, 1);  // expired: a miss, filled again
  topNames(c, 1);
  EXPECT_EQ(count("tessary_nav_cache_hits_total"), 2);
  EXPECT_EQ(count("tessary_nav_cache_misses_total"), 3);
  EXPECT_EQ(count("tessary_nav_cache_fills_total"), 3);
  EXPECT_EQ(c->Fills(), 3u);
  // Off: every lookup is a miss that keeps nothing.
  auto off = std::make_shared<NavigationCache>(0ms, nullptr, 1024, counts);
  topNames(off, 1);
  EXPECT_EQ(count("tessary_nav_cache_misses_total"), 4);
  EXPECT_EQ(count("tessary_nav_cache_fills_total"), 3);
}

TEST_F(NavCache, EveryThreadKeepsTheSharedLifetimeAndANewCacheStartsAfresh) {
  auto c = cache(30s);
  // What another event loop's thread reads, through its own database connection.
  auto elsewhere = [&] {
    std::vector<std::string> names;
    std::thread([&] {
      prestashop::LiveDB live(db_);
      auto catalog = std::make_shared<const catalog::Service>(live.db(), "ps_");
      auto menu = live.Run(c->GetMenu(catalog, 1, 1));
      ASSERT_TRUE(menu.has_value()) << menu.error().Message();
      for (const auto& item : **menu)
        names.push_back(item.Name);
    }).join();
    return names;
  };
  const std::vector<std::string> before{"Accessories", "Clothes", "Sale"};
  const std::vector<std::string> after{"Accessories", "Clothes", "Sale", "New"};
  EXPECT_EQ(topNames(c, 1), before);
  EXPECT_EQ(elsewhere(), before);  // the entry the first thread filled
  EXPECT_EQ(c->Fills(), 1u);
  addCategory();
  now_ = now_.load() + 31s;
  EXPECT_EQ(elsewhere(), after);     // expired everywhere at once: read again there
  EXPECT_EQ(topNames(c, 1), after);  // and this thread's copy is past its time too
  EXPECT_EQ(c->Fills(), 2u);

  // A later cache on the same thread never answers from an earlier one's copies.
  testsupport::ExecSQL(db_, "UPDATE ps_category SET active = 0 WHERE id_category = 30");
  auto fresh = cache(30s);
  EXPECT_EQ(topNames(fresh, 1), before);
  EXPECT_EQ(topNames(c, 1), after);  // the first keeps its entry for its lifetime
}

TEST_F(NavCache, SimultaneousMissesShareOneQuery) {
  // A menu that takes a while, so all four requests miss while the first query runs.
  testsupport::ExecSQL(db_,
                       "RENAME TABLE ps_category_shop TO real_category_shop;"
                       "CREATE VIEW ps_category_shop AS SELECT * FROM real_category_shop "
                       "WHERE SLEEP(0.02) = 0");
  auto c = cache(30s);
  auto [a, b, d, e] = live_.Run(allOf(c->GetMenu(catalog_, 1, 1), c->GetMenu(catalog_, 1, 1),
                                      c->GetMenu(catalog_, 1, 1), c->GetMenu(catalog_, 1, 1)));
  ASSERT_TRUE(a && b && d && e);
  EXPECT_EQ(c->Fills(), 1u);
  EXPECT_EQ(a->get(), b->get());  // the very same tree
  EXPECT_EQ(a->get(), e->get());
  EXPECT_EQ((*a)->size(), 3u);
}

TEST_F(NavCache, FailuresAreNotKept) {
  auto c = cache(30s);
  testsupport::ExecSQL(db_, "RENAME TABLE ps_shop TO gone_shop");
  auto [x, y] = live_.Run(allOf(c->GetMenu(catalog_, 1, 1), c->GetMenu(catalog_, 1, 1)));
  ASSERT_FALSE(x.has_value());
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(x.error().Message(), y.error().Message());
  // The next request reads again (an error that comes back at once may already have let the
  // second of the two start a read of its own).
  const auto before = c->Fills();
  testsupport::ExecSQL(db_, "RENAME TABLE gone_shop TO ps_shop");
  EXPECT_EQ(topNames(c, 1).size(), 3u);
  EXPECT_EQ(c->Fills(), before + 1);
}

TEST_F(NavCache, TheHeaderIsSharedTheCurrentOptionsAreTheVisitors) {
  auto c = cache(30s);
  const LinkContext request{.Path = "/en/3-clothes", .LanguagePrefix = "/en"};
  for (const char* country : {"CZ", "fr", "", "XX"}) {
    SCOPED_TRACE(country);
    cookie::SessionContext session;
    session.Values["iso_code_country"] = country;
    auto cached = live_.Run(loadHeaderLocale(request, catalog_, session, 2, c));
    auto direct = live_.Run(loadHeaderLocale(request, catalog_, session, 2));
    ASSERT_TRUE(cached && direct);
    EXPECT_EQ(cached->CurrentCountry.Code, direct->CurrentCountry.Code);
    EXPECT_EQ(cached->CurrentLanguage.ID, 2);
    EXPECT_EQ(cached->CurrentLanguage.Label, direct->CurrentLanguage.Label);
    ASSERT_EQ(cached->Countries.size(), direct->Countries.size());
    for (std::size_t i = 0; i < cached->Countries.size(); ++i)
      EXPECT_EQ(cached->Countries[i].URL, direct->Countries[i].URL);
  }
  EXPECT_EQ(c->Fills(), 1u);
}

TEST_F(NavCache, AFullTableServesNewKeysWithoutKeepingThem) {
  auto c = cache(30s, 1);
  EXPECT_EQ(topNames(c, 1).size(), 3u);  // kept
  EXPECT_EQ(topNames(c, 2).size(), 3u);  // not kept
  addCategory();
  EXPECT_EQ(topNames(c, 1).size(), 3u);
  EXPECT_EQ(topNames(c, 2).size(), 4u);
  EXPECT_EQ(c->Fills(), 1u);
}

using Got = Result<std::shared_ptr<const NavigationCache::Menu>>;

// A menu query held open until the test opens its gate; then it throws.
asio::awaitable<Result<NavigationCache::Menu>> stallThenThrow(
    std::shared_ptr<asio::steady_timer> gate) {
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  throw std::runtime_error("menu query blew up");
}

asio::awaitable<Result<NavigationCache::Menu>> oneItem() {
  co_return NavigationCache::Menu{catalog::MenuItem{.ID = 7, .Name = "Only"}};
}

// A lookup on `loop`; its answer lands in `out`.
void lookUp(asio::io_context& loop, const std::shared_ptr<NavigationCache>& c,
            NavigationCache::MenuQuery query, std::optional<Got>& out) {
  asio::co_spawn(loop, c->GetMenu(1, 1, std::move(query)),
                 [&out](std::exception_ptr e, Got got) {
                   out = e ? Got(Fail("the lookup threw")) : std::move(got);
                 });
}

// Runs what is ready on each loop (null: gone), and what that makes ready on the others.
void runReady(const std::vector<asio::io_context*>& loops) {
  for (int round = 0; round < 2; ++round) {
    for (asio::io_context* loop : loops) {
      if (loop) {
        loop->restart();
        loop->poll();
      }
    }
  }
}

// Runs the loops until `done` holds, or gives up after a generous bound, so a request left
// waiting fails the test instead of hanging it.
bool driveUntil(const std::vector<asio::io_context*>& loops, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    runReady(loops);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(NavCacheFlight, AQueryThatNeverAnswersFailsItsWaitersAndTheNextRequestAsksAgain) {
  enum class End { Throws, LoopGoesAway };
  for (const End end : {End::Throws, End::LoopGoesAway}) {
    SCOPED_TRACE(end == End::Throws ? "the query throws" : "the query's loop goes away");
    auto c = std::make_shared<NavigationCache>(30s);
    auto first = std::make_unique<asio::io_context>();  // the loop whose request starts the query
    asio::io_context other;                              // another loop's requests wait for it
    auto loops = [&] { return std::vector<asio::io_context*>{first.get(), &other}; };
    auto gate =
        std::make_shared<asio::steady_timer>(*first, asio::steady_timer::time_point::max());
    std::optional<Got> starter;
    std::optional<Got> waiters[2];
    lookUp(*first, c, [gate] { return stallThenThrow(gate); }, starter);
    for (auto& waiter : waiters)
      lookUp(other, c, oneItem, waiter);  // joins the flight; its own query is not run
    runReady(loops());  // every request is in the cache now, waiting on the one query
    EXPECT_EQ(c->Fills(), 1u);
    ASSERT_FALSE(starter || waiters[0] || waiters[1]);

    if (end == End::Throws) {
      gate->cancel();
    } else {
      gate.reset();   // the query's frame holds the timer now, and goes with the loop
      first.reset();  // destroyed with the query suspended in it
    }
    ASSERT_TRUE(driveUntil(loops(), [&] { return waiters[0] && waiters[1] && (!first || starter); }))
        << "requests still wait on a query that ended";
    const char* why = end == End::Throws ? "menu query blew up" : "navigation query abandoned";
    for (const auto* got : {&waiters[0], &waiters[1], &starter}) {
      if (!got->has_value())
        continue;  // the starter went with its loop
      ASSERT_FALSE((*got)->has_value());
      EXPECT_THAT((*got)->error().Message(), ::testing::HasSubstr(why));
    }

    // The failure is not kept: the next request runs its own query and has its answer.
    std::optional<Got> next;
    lookUp(other, c, oneItem, next);
    ASSERT_TRUE(driveUntil(loops(), [&] { return next.has_value(); }))
        << "the next request waits on the ended query";
    ASSERT_TRUE(next->has_value()) << next->error().Message();
    ASSERT_EQ((**next)->size(), 1u);
    EXPECT_EQ((**next)->front().Name, "Only");
    EXPECT_EQ(c->Fills(), 2u);
  }
}

}  // namespace
}  // namespace tessary::handlers

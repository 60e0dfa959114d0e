// The shop data services on a generated large catalog (1,000 categories in four levels, 100,000
// products, 5 languages, 30 countries) and, for the growth of the menu and category costs, a
// small one of 100 categories with as many products per category. Runs on the private MariaDB of
// TESSARY_TEST_DB_ENV, or starts one with scripts/db for the run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "customer/service.hpp"
#include "large_catalog.hpp"
#include "prestashop/fixture.hpp"
#include "store/db.hpp"
#include "support/testdb.hpp"

namespace {

namespace asio = boost::asio;
namespace ps = tessary::prestashop;
using tessary::Result;
using tessary::bench::LargeCatalog;

// The database, the services and an io_context run by one thread for the whole program.
struct World {
  asio::io_context ctx;
  // Without this guard run() would return as soon as no coroutine is pending, and the loop thread
  // would end between two benchmarks. It has to be reset before runner is joined.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread runner;
  std::shared_ptr<tessary::store::DB> db;
  std::shared_ptr<tessary::catalog::Service> large;  // ps_: 1,000 categories
  std::shared_ptr<tessary::catalog::Service> small;  // sm_: 100 categories
  std::shared_ptr<tessary::customer::Service> customers;
  std::shared_ptr<tessary::cart::Service> carts;
  LargeCatalog large_shape;
  LargeCatalog small_shape;

  // Spawns the coroutine on ctx and blocks the calling thread until the future is ready; an
  // exception thrown inside the coroutine is rethrown here. The runner thread must already be
  // running, and the call must not come from that thread, which would then wait for work only it
  // can do.
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

// Benchmark functions take nothing but their State, so they reach the services through this
// pointer. main sets it before any of them runs.
World* world = nullptr;

// Turns a failed Result into a benchmark error carrying its message. SkipWithError does not leave
// the timing loop by itself, so each caller has to break when this returns false.
template <class T>
bool check(benchmark::State& state, const Result<T>& r) {
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return false;
  }
  return true;
}

void BM_ProductPageByID(benchmark::State& state) {
  // A fixed seed makes every run ask for the same sequence of ids, which keeps two runs
  // comparable. The other benchmarks use seeds of their own for the same reason.
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<std::int64_t> id(1, world->large_shape.products);
  for (auto _ : state) {
    auto r =
        world->Run(world->large->GetProductPage({.ID = id(rng), .LanguageID = 2, .ShopID = 1}));
    if (!check(state, r)) {
      break;
    }
    benchmark::DoNotOptimize(r->Name.data());
  }
}

void BM_ProductPageBySlug(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<std::int64_t> id(1, world->large_shape.products);
  for (auto _ : state) {
    // The suffix and LanguageID must agree: language 2 is generated with the iso code fr, so
    // product 17 has the slug product-17-fr in that language.
    auto r = world->Run(world->large->GetProductPage(
        {.Slug = fmt::format("product-{}-fr", id(rng)), .LanguageID = 2, .ShopID = 1}));
    if (!check(state, r)) {
      break;
    }
  }
}

// range(0): categories of the catalog (100 or 1,000); range(1): 1 to look the category up by
// slug instead of id.
void BM_CategoryPage(benchmark::State& state) {
  // Any argument other than 1000 selects the small catalog, for the service and the shape alike,
  // so the ids drawn below exist in the tables being queried.
  const bool big = state.range(0) == 1000;
  const auto& svc = big ? world->large : world->small;
  const LargeCatalog& shape = big ? world->large_shape : world->small_shape;
  std::mt19937_64 rng(3);
  // Both bounds are inclusive, hence the minus one: ids run from 3 to 1002 in the large catalog
  // and from 3 to 102 in the small one.
  std::uniform_int_distribution<std::int64_t> id(
      LargeCatalog::kFirstCategory, LargeCatalog::kFirstCategory + shape.categories() - 1);
  std::size_t cards = 0;
  for (auto _ : state) {
    // Built anew in each iteration because the call below moves from it. Exactly one of Slug and
    // ID is set.
    tessary::catalog::CategoryPageRequest req{.LanguageID = 2, .ShopID = 1};
    if (state.range(1) == 1) {
      req.Slug = fmt::format("category-{}-fr", id(rng));
    } else {
      req.ID = id(rng);
    }
    auto r = world->Run(svc->GetCategoryPage(std::move(req)));
    if (!check(state, r)) {
      break;
    }
    cards += r->Products.size();
  }
  // kAvgIterations divides the sum by the iterations, so the report shows the mean number of cards
  // on a page. It tells whether two timings covered the same amount of content.
  state.counters["cards"] =
      benchmark::Counter(static_cast<double>(cards), benchmark::Counter::kAvgIterations);
}

void BM_CategoryMenu(benchmark::State& state) {
  const auto& svc = state.range(0) == 1000 ? world->large : world->small;
  std::size_t top = 0;
  for (auto _ : state) {
    auto r = world->Run(svc->GetCategoryMenu(2, 1));
    if (!check(state, r)) {
      break;
    }
    top += r->size();
  }
  state.counters["top"] =
      benchmark::Counter(static_cast<double>(top), benchmark::Counter::kAvgIterations);
}

void BM_HeaderLocale(benchmark::State& state) {
  for (auto _ : state) {
    // CZ is one of the generated countries and the one tied to currency 2, the koruna.
    auto r = world->Run(world->large->GetHeaderLocale(2, "CZ"));
    if (!check(state, r)) {
      break;
    }
    benchmark::DoNotOptimize(r->Countries.data());
  }
}

void BM_ResolveLanguageID(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(world->Run(world->large->ResolveLanguageID("/fr/12-shirt.html", 1)));
  }
}

void BM_CustomerGetByID(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::uniform_int_distribution<std::int64_t> id(1, world->large_shape.customers);
  for (auto _ : state) {
    auto r = world->Run(world->customers->GetByID(id(rng)));
    if (!check(state, r)) {
      break;
    }
  }
}

void BM_CartSummaryByID(benchmark::State& state) {
  std::mt19937_64 rng(5);
  // The generated cart lines use the cart ids 1 to customers, so the number of customers is also
  // the upper bound for a cart id.
  std::uniform_int_distribution<std::int64_t> id(1, world->large_shape.customers);
  for (auto _ : state) {
    auto r = world->Run(world->carts->SummaryByID(id(rng)));
    if (!check(state, r)) {
      break;
    }
  }
}

// The primary-key round trip every lookup pays at least once, as the unit to read the others in.
void BM_PrimaryKeySelect(benchmark::State& state) {
  std::mt19937_64 rng(6);
  std::uniform_int_distribution<std::int64_t> id(1, world->large_shape.products);
  for (auto _ : state) {
    std::vector<tessary::store::Param> params{id(rng)};
    auto r = world->Run(
        world->db->Query("SELECT price FROM ps_product WHERE id_product = ?", std::move(params)));
    if (!check(state, r)) {
      break;
    }
  }
}

BENCHMARK(BM_PrimaryKeySelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductPageByID)->Unit(benchmark::kMicrosecond);
// PrestaShop has no index on product_lang.link_rewrite: a slug lookup scans the language's rows.
BENCHMARK(BM_ProductPageBySlug)->Iterations(30)->Unit(benchmark::kMicrosecond);
// The first two argument pairs differ only in catalog size, the last two only in the way the
// category is found, so each neighbouring pair isolates one cost.
BENCHMARK(BM_CategoryPage)
    ->ArgNames({"categories", "by_slug"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CategoryMenu)
    ->ArgName("categories")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeaderLocale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveLanguageID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CustomerGetByID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CartSummaryByID)->Unit(benchmark::kMicrosecond);

// Starts a private server for the run unless one is named already; stops it at exit.
struct PrivateServer {
  // Stays empty when the server was already there; the destructor reads that as "not ours" and
  // leaves it running.
  std::string dir;
  PrivateServer() {
    // A variable that is set but empty counts as unset, and a server is started.
    if (const char* env = std::getenv("TESSARY_TEST_DB_ENV"); env != nullptr && *env != '\0') {
      return;
    }
    dir = std::string(TESSARY_BINARY_DIR) + "/benchdb";
    const std::string cmd = fmt::format("'{}/scripts/db' start '{}'", TESSARY_SOURCE_DIR, dir);
    if (std::system(cmd.c_str()) != 0) {
      // An object whose constructor throws is never destroyed, so no stop command follows a failed
      // start.
      throw std::runtime_error("could not start the benchmark database: " + cmd);
    }
    ::setenv("TESSARY_TEST_DB_ENV", (dir + "/env").c_str(), 1);
  }
  ~PrivateServer() {
    if (!dir.empty()) {
      const std::string cmd = fmt::format("'{}/scripts/db' stop '{}'", TESSARY_SOURCE_DIR, dir);
      // A failure is only printed, since throwing from a destructor would end the program.
      if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "could not stop the benchmark database: {}\n", cmd);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared before the world and the test database so that it is destroyed after them, and
  // constructed first so that the environment variable is set by the time CreateDatabase is
  // called.
  PrivateServer server;
  World w;
  world = &w;
  // 4 + 12 + 24 + 60 gives 100 categories, and 10,000 products put 100 in each, the same as
  // 100,000 over 1,000. Differences between the catalogs then come from the number of categories.
  w.small_shape.levels = {4, 12, 24, 60};
  w.small_shape.products = 10'000;

  const auto started = std::chrono::steady_clock::now();
  const tessary::testsupport::TestDatabase db =
      tessary::testsupport::CreateDatabase("bench_catalog");
  // The test server's 32 MiB buffer pool would hold a fifth of the large catalog, and every
  // figure would measure the disk; a shop's server keeps its catalog in memory.
  tessary::testsupport::ExecSQL(db, "SET GLOBAL innodb_buffer_pool_size = 1073741824");
  // Comes first and only once: both catalogs select from bench_numbers, and a second CREATE TABLE
  // of the same name would fail.
  tessary::testsupport::ExecSQL(db, tessary::bench::NumbersSQL());
  tessary::testsupport::ExecSQL(db, ps::SchemaSQL(ps::Shape::k821, "ps_"));
  tessary::testsupport::ExecSQL(db, tessary::bench::LargeCatalogSQL(w.large_shape, "ps_"));
  tessary::testsupport::ExecSQL(db, ps::SchemaSQL(ps::Shape::k821, "sm_"));
  tessary::testsupport::ExecSQL(db, tessary::bench::LargeCatalogSQL(w.small_shape, "sm_"));
  const auto loaded = std::chrono::steady_clock::now();
  fmt::print("generated catalogs loaded in {:.1f} s\n",
             std::chrono::duration<double>(loaded - started).count());

  // Must start before the first call of Run, whose future would otherwise never become ready.
  w.runner = std::thread([&w] { w.ctx.run(); });
  auto opened = w.Run(tessary::store::OpenPresta(w.ctx.get_executor(), "mariadb", db.unix_dsn));
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    // Destroying a joinable std::thread terminates the program, so even this early exit releases
    // the guard and joins.
    w.work.reset();
    w.runner.join();
    return 1;
  }
  w.db = *opened;
  w.large = tessary::catalog::NewService(w.db, "ps_");
  w.small = tessary::catalog::NewService(w.db, "sm_");
  w.customers = tessary::customer::NewService(w.db, "ps_");
  w.carts = tessary::cart::NewService(w.db, "ps_");

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  (void)w.db->Close();
  // The services and the database are let go while the loop still runs, so handlers they have
  // pending can finish. Only then is the guard reset, which lets run() return once nothing is left
  // and the join complete.
  w.large.reset();
  w.small.reset();
  w.customers.reset();
  w.carts.reset();
  w.db.reset();
  w.work.reset();
  w.runner.join();
  return 0;
}

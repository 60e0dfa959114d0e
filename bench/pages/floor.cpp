// The database floor of a page: the statements a guest's product or category page runs (language,
// product or category with its cards, menu, header locale), awaited one after another on one
// connection per client, by CLIENTS clients at once for SECONDS. Prints requests/s and the
// latency of one page's statements as "floor <page> <clients> <req/s> <mean ms> <p50 ms> <p99 ms>".
//
//   pages_floor DSN product|category PATH ID CLIENTS SECONDS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "catalog/service.hpp"
#include "store/db.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared by all clients. The catalog, page kind, path, id and end time are set before the first
// client runs and only read afterwards; mu guards latencies_ms, and failed is atomic because
// clients on several threads may set it.
struct Run {
  std::shared_ptr<const tessary::catalog::Service> catalog;
  bool product = true;
  std::string path;
  std::int64_t id = 0;
  Clock::time_point end;
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<bool> failed{false};
};

// One client: it requests page after page without pause until the end time, keeping its latencies
// to itself so that timing never waits for a lock. The deadline is checked only between pages, so
// a page begun just before it still finishes and counts. The Run must outlive the coroutine.
asio::awaitable<void> client(Run* run) {
  std::vector<double> mine;
  while (Clock::now() < run->end) {
    const auto start = Clock::now();
    // Named locals only: g++ 12 mishandles temporaries inside co_await expressions.
    std::optional<std::int64_t> found = co_await run->catalog->LookupLanguageID(run->path);
    // A path that yields no language falls back to language 1.
    const std::int64_t lang = found.value_or(1);
    bool ok = true;
    if (run->product) {
      tessary::catalog::ProductPageRequest request;
      request.ID = run->id;
      request.LanguageID = lang;
      request.ShopID = 1;
      auto p = co_await run->catalog->GetProductPage(std::move(request));
      ok = p.has_value();
    } else {
      tessary::catalog::CategoryPageRequest request;
      request.ID = run->id;
      request.LanguageID = lang;
      request.ShopID = 1;
      auto c = co_await run->catalog->GetCategoryPage(std::move(request));
      ok = c.has_value();
    }
    auto menu = co_await run->catalog->GetCategoryMenu(lang, 1);
    auto locale = co_await run->catalog->GetHeaderLocale(lang, "");
    // Checked once all the statements have been awaited. A failed page leaves no latency, but the
    // break still leads to the merge below.
    if (!ok || !menu || !locale) {
      run->failed = true;
      break;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Taken after the last co_await, because a coroutine may resume on another thread and a
  // std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(run->mu);
  run->latencies_ms.insert(run->latencies_ms.end(), mine.begin(), mine.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DSN product|category PATH ID CLIENTS SECONDS\n", argv[0]);
    return 2;
  }
  const std::size_t clients = std::strtoul(argv[5], nullptr, 10);
  const int seconds = std::atoi(argv[6]);
  asio::io_context io;
  auto opened = asio::co_spawn(io,
                               tessary::store::OpenPresta(io.get_executor(), "mariadb", argv[1],
                                                          {.max_open = clients, .max_idle = clients}),
                               asio::use_future);
  // With no work guard, run() returns once opening is done, and the thread can be joined.
  std::thread opener([&io] { io.run(); });
  auto db = opened.get();
  opener.join();
  // A context that ran out of work counts as stopped; without the restart, the run() calls below
  // would return at once and no client would start.
  io.restart();
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  Run run;
  run.catalog = std::make_shared<const tessary::catalog::Service>(*db, "ps_");
  run.product = std::string(argv[2]) == "product";
  run.path = argv[3];
  run.id = std::strtoll(argv[4], nullptr, 10);
  run.end = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  // Only queues the clients; none begins until a thread below enters run().
  for (std::size_t i = 0; i < clients; ++i)
    asio::co_spawn(io, client(&run), asio::detached);
  std::vector<std::thread> threads;
  // At most four threads serve all clients: 2 clients get 2 threads, 50 clients share 4.
  for (std::size_t i = 0; i < std::min<std::size_t>(clients, 4); ++i)
    threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads)
    t.join();
  // Measured up to the last client's finish, not taken from SECONDS, so pages that end after the
  // deadline are set against the time they used.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  (void)(*db)->Close();
  // One failed page discards the whole run, so no figures are printed from a partial measurement.
  if (run.failed || run.latencies_ms.empty()) {
    std::fprintf(stderr, "a statement failed\n");
    return 1;
  }
  auto& l = run.latencies_ms;
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double v : l)
    sum += v;
  // Takes the sorted value at index q times the count, rounded down and capped at the last one. Of
  // 200 latencies, p50 is index 100 and p99 index 198. The cast and the cap rely on the list not
  // being empty, as checked above.
  const auto at = [&l](double q) { return l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))]; };
  fmt::print("floor {} {} {:.1f} {:.3f} {:.3f} {:.3f}\n", argv[2], clients, l.size() / elapsed,
             sum / l.size(), at(0.5), at(0.99));
  return 0;
}

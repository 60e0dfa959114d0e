/*
 * Answers two probes: Healthz with a fixed body, Readyz by racing both database pings against one
 * timer. Each request runs its own readyz coroutine, which lends pings the shared dependencies and
 * a stage marker. The proxy target is looked at only after both pings succeed.
 */
#include "handlers/health.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "http/json.hpp"

namespace tessary::handlers {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kReadyDeadline = std::chrono::seconds(2);

struct ReadyDeps {
  std::shared_ptr<store::DB> app;
  std::shared_ptr<store::DB> presta;
  std::string proxy_target;
};

// The client and the log see only the fixed message, never the ping's own error.

// Which check is running, so a deadline that cuts the pings short names the right database.
enum class Stage { App, Presta };

// The marker moves before each ping starts. If the first takes 1.5 s and the second hangs, the
// timer wins at 2 s with the marker at Presta.
asio::awaitable<Result<void>> pings(const ReadyDeps* deps, Stage* stage) {
  *stage = Stage::App;
  auto app = co_await pingDB(deps->app.get());
  if (!app)
    co_return Fail(Error::HTTP(503, "app db unavailable"));
  *stage = Stage::Presta;
  auto presta = co_await pingDB(deps->presta.get());
  if (!presta)
    co_return Fail(Error::HTTP(503, "prestashop db unavailable"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> readyz(std::shared_ptr<const ReadyDeps> deps, http::Context& ctx) {
  Stage stage = Stage::App;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kReadyDeadline);
  // A failed ping still completes normally, with an error Result, so it wins the race at once. The
  // || cancels the loser and waits for it to end, which keeps the pointers lent to pings valid
  // while it runs.
  auto raced = co_await (pings(deps.get(), &stage) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return Fail(
        Error::HTTP(503, stage == Stage::App ? "app db unavailable" : "prestashop db unavailable"));
  }
  if (auto& checked = std::get<0>(raced); !checked)
    co_return checked;
  if (deps->proxy_target.empty()) {
    co_return Fail(Error::HTTP(503, "prestashop proxy target unavailable"));
  }
  boost::json::object body;
  body["status"] = "ready";
  co_return co_await http::JSON(ctx, 200, body);
}

}  // namespace

asio::awaitable<Result<void>> Healthz(http::Context& ctx) {
  // Every answer is the same: encoded once (a probe may call this thousands of times a second).
  static const http::EncodedJSON body(boost::json::object{{"status", "ok"}});
  return http::JSON(ctx, 200, body);
}

http::Handler Readyz(std::shared_ptr<store::DB> appDB,
                     std::shared_ptr<store::DB> prestaDB,
                     std::string proxyTarget) {
  auto deps = std::make_shared<const ReadyDeps>(
      ReadyDeps{std::move(appDB), std::move(prestaDB), std::move(proxyTarget)});
  // Passing `deps` by value gives each request's coroutine its own share of the dependencies.
  return [deps](http::Context& ctx) { return readyz(deps, ctx); };
}

asio::awaitable<Result<void>> pingDB(store::DB* db) {
  if (db == nullptr)
    co_return Fail("resolve db handle: no database handle");
  co_return co_await db->Ping();
}

}  // namespace tessary::handlers

// The storefront server process: start-up wiring in dependency order, serving, and the graceful
// stop on SIGINT/SIGTERM. Every start-up failure ends in one "fatal" line and exit status 1.

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "app/commands.hpp"
#include "app/cpu_count.hpp"
#include "app/dispatch.hpp"
#include "app/site.hpp"
#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "cookie/codec.hpp"
#include "customer/service.hpp"
#include "files/static_files.hpp"
#include "handlers/category.hpp"
#include "handlers/health.hpp"
#include "handlers/product.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "middleware/http.hpp"
#include "proxy/proxy.hpp"
#include "render/engine.hpp"
#include "render/manifest.hpp"
#include "routes/service.hpp"
#include "session/anonymous.hpp"
#include "session/middleware.hpp"
#include "session/settings.hpp"
#include "store/db.hpp"
#include "store/dsn.hpp"

namespace tessary::app {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kShutdownDeadline = 10s;

// Runs the registered steps in reverse order on every way out of run().
class Deferred {
 public:
  ~Deferred() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// An event loop whose queued handlers can be dropped before it goes (see ~IOPool).
class Loop : public asio::io_context {
 public:
  // Concurrency hint 1: each io_context is run by one thread only, so Asio skips its locks.
  Loop() : asio::io_context(1) {}
  void DropPending() { shutdown(); }
};

// One event loop per thread: N io_contexts, each run by a thread of its own, so a connection's
// work never crosses threads and needs no strand. Stopped and joined when it goes.
class IOPool {
 public:
  explicit IOPool(std::size_t loops) {
    for (std::size_t i = 0; i < loops; ++i) {
      auto& io = io_.emplace_back(std::make_unique<Loop>());
      work_.emplace_back(asio::make_work_guard(*io));
    }
    for (std::size_t i = 0; i < io_.size(); ++i) {
      threads_.emplace_back([ctx = io_[i].get(), i] {
        // Named so that top -H, perf and the benchmarks can tell the loops from the log writer.
        const std::string name = fmt::format("loop {}", i);
        pthread_setname_np(pthread_self(), name.c_str());
        ctx->run();
      });
    }
  }
  ~IOPool() {
    Stop();
    // A handler still queued on one loop can hold the last reference to the server, whose
    // acceptors and timers belong to every loop: destroying it once the first loops have gone
    // would touch their freed services. So every loop drops its handlers while all still exist;
    // the loops themselves go after.
    for (auto& io : io_)
      io->DropPending();
  }
  // Ends the threads; handlers still queued are dropped with the io_contexts.
  void Stop() {
    work_.clear();
    for (auto& io : io_)
      io->stop();
    for (auto& t : threads_) {
      if (t.joinable())
        t.join();
    }
  }
  // The first loop: start-up work, signals and shutdown run there.
  asio::io_context& IO() { return *io_.front(); }
  std::vector<asio::any_io_executor> Executors() {
    std::vector<asio::any_io_executor> out;
    for (auto& io : io_)
      out.push_back(io->get_executor());
    return out;
  }

  // Runs an awaitable on the first loop and waits for it from this (non-I/O) thread.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(IO(), std::move(a), asio::use_future).get();
  }

 private:
  std::vector<std::unique_ptr<Loop>> io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// APP_THREADS, or one loop per CPU the process may use.
Result<std::size_t> loopCount(const config::Config& cfg) {
  if (cfg.AppThreads.empty())
    return UsableCPUs();
  const auto v = text::ParseUint64(cfg.AppThreads);
  if (!v || *v == 0 || *v > 1024) {
    return Fail(
        fmt::format("APP_THREADS must be an integer from 1 to 1024, got {:?}", cfg.AppThreads));
  }
  return static_cast<std::size_t>(*v);
}

Result<std::size_t> parseCount(std::string_view key, std::string_view value, std::size_t fallback) {
  if (value.empty())
    return fallback;
  const auto v = text::ParseUint64(value);
  if (!v) {
    return Fail(
        fmt::format("{} must be a non-negative integer, got {:?}", key, std::string(value)));
  }
  return static_cast<std::size_t>(*v);
}

Result<store::PoolOptions> poolOptions(const config::Config& cfg) {
  store::PoolOptions o;
  auto open = parseCount("DB_MAX_OPEN_CONNS", cfg.DBMaxOpenConns, o.max_open);
  if (!open)
    return Fail(open.error());
  auto idle = parseCount("DB_MAX_IDLE_CONNS", cfg.DBMaxIdleConns, o.max_idle);
  if (!idle)
    return Fail(idle.error());
  o.max_open = *open;
  o.max_idle = *idle;
  return o;
}

// The client-side limits of the HTTP server: idle, body and send timeouts, the minimum rate and
// the connection limit (by default from the process's descriptor limit).
Result<http::ServerOptions> serverOptions(const config::Config& cfg) {
  http::ServerOptions o;
  const auto duration = [](std::string_view key, std::string_view value,
                           std::chrono::steady_clock::duration& out) -> Result<void> {
    auto d = store::ParseDuration(value);
    if (!d || d->count() < 0) {
      return Fail(fmt::format("{} must be a duration such as 75s, 500ms or 0, got {:?}", key,
                              std::string(value)));
    }
    out = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d);
    return {};
  };
  if (auto r = duration("KEEPALIVE_TIMEOUT", cfg.KeepaliveTimeout, o.keepalive_timeout); !r)
    return Fail(r.error());
  if (auto r = duration("CLIENT_BODY_TIMEOUT", cfg.ClientBodyTimeout, o.body_timeout); !r)
    return Fail(r.error());
  if (auto r = duration("SEND_TIMEOUT", cfg.SendTimeout, o.send_timeout); !r)
    return Fail(r.error());
  auto rate = parseCount("CLIENT_MIN_RATE", cfg.ClientMinRate, o.min_rate);
  if (!rate)
    return Fail(rate.error());
  o.min_rate = *rate;
  rlimit files{};
  const std::size_t derived = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                                  ? http::ConnectionLimitFor(files.rlim_cur)
                                  : 0;
  auto limit = parseCount("MAX_CONNECTIONS", cfg.MaxConnections, derived);
  if (!limit)
    return Fail(limit.error());
  o.max_connections = *limit;
  return o;
}

void closeDB(log::Logger& logger, std::string_view name, const std::shared_ptr<store::DB>& db) {
  if (!db) {
    logger.Error("resolve db handle", {{"name", name}, {"error", "no database handle"}});
    return;
  }
  if (auto r = db->Close(); !r) {
    logger.Error("close db", {{"name", name}, {"error", r.error().Message()}});
  }
}

// Waits for the first SIGINT/SIGTERM, then drains the server; later signals are absorbed until
// the subscription ends.
asio::awaitable<void> absorbSignals(asio::signal_set* signals) {
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
  }
}

asio::awaitable<void> shutdownWatcher(asio::signal_set* signals,
                                      http::Server* server,
                                      std::atomic<bool>* signalled,
                                      std::promise<Result<void>>* result) {
  auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;  // unsubscribed before any signal
  signalled->store(true);
  asio::co_spawn(signals->get_executor(), absorbSignals(signals), asio::detached);
  auto r = co_await server->Shutdown(kShutdownDeadline);
  result->set_value(std::move(r));
}

Result<void> run(log::Logger& logger) {
  auto loaded = config::Load();
  if (!loaded)
    return Fail(loaded.error().Wrap("load config"));
  const config::Config cfg = std::move(*loaded);
  auto loops = loopCount(cfg);
  if (!loops)
    return Fail(loops.error().Wrap("load config"));

  // Teardown runs bottom-up: the databases close while the threads still run, then the threads
  // stop, and only then go the routes that a request cut off at the deadline may still use.
  IOPool pool(*loops);
  http::Router router;
  struct StopPool {
    IOPool& pool;
    ~StopPool() { pool.Stop(); }
  } stop_pool{pool};
  Deferred deferred;

  auto options = poolOptions(cfg);
  if (!options)
    return Fail(options.error().Wrap("open app db"));
  auto serving = serverOptions(cfg);
  if (!serving)
    return Fail(serving.error().Wrap("load config"));
  options->diagnostics = &logger;
  auto app_db = pool.Run(
      store::Open(pool.IO().get_executor(), cfg.PrestaShopDBDialect, cfg.AppDBDSN, *options));
  if (!app_db)
    return Fail(app_db.error().Wrap("open app db"));
  std::shared_ptr<store::DB> appDB = *app_db;
  deferred.Add([&logger, appDB] { closeDB(logger, "app db", appDB); });

  auto presta_db = pool.Run(store::OpenPresta(
      pool.IO().get_executor(), cfg.PrestaShopDBDialect, cfg.PrestaShopDBDSN, *options));
  if (!presta_db)
    return Fail(presta_db.error().Wrap("open prestashop db"));
  std::shared_ptr<store::DB> prestaDB = *presta_db;
  deferred.Add([&logger, prestaDB] { closeDB(logger, "prestashop db", prestaDB); });

  auto manifest = assets::LoadManifest(cfg.AssetManifestPath);
  if (!manifest)
    return Fail(manifest.error().Wrap("load asset manifest"));

  auto codec = cookie::NewCodec(cfg.CookieConfig());
  if (!codec)
    return Fail(codec.error().Wrap("create cookie codec"));
  // SEAM: the session middleware takes the codec; the catalog, customer, cart and
  // anonymous-session services are built here for it and for the page handlers.
  auto catalogService =
      std::make_shared<const catalog::Service>(prestaDB, cfg.PrestaShopTablePrefix);
  auto customerService =
      std::make_shared<const customer::Service>(prestaDB, cfg.PrestaShopTablePrefix);
  auto cartService = std::make_shared<const cart::Service>(prestaDB, cfg.PrestaShopTablePrefix);
  const std::int64_t shopID = session::ParseShopID(cfg.PrestaShopShopID);
  auto anonymousSessions =
      std::make_shared<const session::Service>(prestaDB, cfg.PrestaShopTablePrefix, shopID);

  const routes::Service routeRules = routes::NewService(prestaDB, cfg.PrestaShopTablePrefix);
  auto productRoute = pool.Run(routeRules.LoadProductRoute());
  if (!productRoute)
    return Fail(productRoute.error().Wrap("load product route rule"));
  auto categoryRoute = pool.Run(routeRules.LoadCategoryRoute());
  if (!categoryRoute)
    return Fail(categoryRoute.error().Wrap("load category route rule"));

  auto site = pool.Run(LoadSite(prestaDB, cfg));
  if (!site)
    return Fail(site.error().Wrap("load shop details"));
  // One render engine for each page handler, both over the same manifest and shop details.
  auto productEngine = std::make_shared<const render::Engine>(render::New(*manifest, *site));
  auto categoryEngine = std::make_shared<const render::Engine>(render::New(*manifest, *site));
  // The visitor cookie is scoped and timed like PrestaShop's own, from the shop's settings.
  auto cookieSettings =
      pool.Run(session::LoadCookieSettings(prestaDB, cfg.PrestaShopTablePrefix, shopID));
  if (!cookieSettings)
    return Fail(cookieSettings.error().Wrap("load session cookie settings"));
  const auto ownership = routes::CombineMatchers({*productRoute, *categoryRoute});

  auto shop = proxy::New(cfg.PrestaShopProxyTarget,
                         {.host = cfg.PrestaShopProxyHost == "target" ? proxy::HostHeader::Target
                                                                      : proxy::HostHeader::Client,
                          .logger = &logger});
  if (!shop)
    return Fail(shop.error().Wrap("create reverse proxy"));
  // A product or category that the shop does not show here goes to the shop, which applies its
  // own redirects and its themed 404 page.
  const handlers::Fallback toShop{
      .shop = [proxy = *shop](http::Context& c) { return proxy->Handle(c); },
      .logger = &logger,
  };
  auto navTTL = handlers::ParseNavCacheTTL(cfg.NavCacheTTL);
  if (!navTTL)
    return Fail(navTTL.error().Wrap("create navigation cache"));
  // Both pages share one navigation cache: the menu and the header are every page's.
  auto navigation = std::make_shared<handlers::NavigationCache>(*navTTL);
  auto productPage = handlers::NewProductHandler(catalogService,
                                                 customerService,
                                                 cartService,
                                                 productEngine,
                                                 cfg,
                                                 *categoryRoute,
                                                 toShop,
                                                 navigation);
  auto categoryPage = handlers::NewCategoryHandler(catalogService,
                                                   customerService,
                                                   cartService,
                                                   categoryEngine,
                                                   cfg,
                                                   *productRoute,
                                                   *categoryRoute,
                                                   toShop,
                                                   navigation);
  http::Handler passThrough = PassThrough(*shop, &logger);
  http::Handler getDispatcher = GetDispatcher({
      .proxy = *shop,
      .productRoute = *productRoute,
      .categoryRoute = *categoryRoute,
      .productPage = [productPage](http::Context& c) { return productPage->Show(c); },
      .categoryPage = [categoryPage](http::Context& c) { return categoryPage->Show(c); },
      .logger = &logger,
  });

  router.SetErrorHandler(middleware::HTTPErrorHandler(logger));
  router.Use(middleware::RequestID);
  router.Use(middleware::RealIP);
  router.Use(middleware::AccessLog(logger));
  router.Use(middleware::Recover(logger));
  router.Use(session::Session(cfg, *codec, anonymousSessions,
                              session::CatalogLanguages(catalogService), ownership,
                              {.Cookie = *cookieSettings, .Logger = &logger}));

  router.AddPrefix("GET", "/dist", files::StaticFiles("web/dist"));
  router.Add("GET", "/healthz", handlers::Healthz);
  router.Add("GET", "/readyz", handlers::Readyz(appDB, prestaDB, cfg.PrestaShopProxyTarget));
  router.AddCatchAll("GET", getDispatcher);
  for (auto method : http::kPassThroughMethods)
    router.AddCatchAll(method, passThrough);

  http::Server server(pool.Executors(), router.Handler(), logger, *serving);
  if (auto listened = server.Listen(cfg.AppAddr); !listened)
    return Fail(listened.error());

  auto signal_strand = asio::make_strand(pool.IO());
  asio::signal_set signals(signal_strand, SIGINT, SIGTERM);
  std::atomic<bool> signalled{false};
  std::promise<Result<void>> shutdown_result;
  auto shutdown_future = shutdown_result.get_future();
  asio::co_spawn(signal_strand,
                 shutdownWatcher(&signals, &server, &signalled, &shutdown_result),
                 asio::detached);
  auto unsubscribe = [&] {
    asio::post(signal_strand, asio::use_future([&] {
                 boost::system::error_code ec;
                 signals.cancel(ec);
                 signals.clear(ec);
               }))
        .get();
  };

  logger.Info("starting server",
              {{"addr", cfg.AppAddr}, {"proxy_target", cfg.PrestaShopProxyTarget}});
  auto served = pool.Run(server.Serve());
  if (!served) {
    unsubscribe();
    return Fail(served.error());
  }
  Result<void> outcome;
  if (signalled.load()) {
    auto r = shutdown_future.get();
    if (!r)
      outcome = Fail(r.error().Wrap("shutdown server"));
  }
  unsubscribe();
  return outcome;
}

}  // namespace

int Serve() {
  // Writes to a closed peer must come back as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::Logger logger;
  auto result = run(logger);
  if (!result) {
    logger.Error("fatal", {{"error", result.error().Message()}});
    return 1;
  }
  return 0;
}

}  // namespace tessary::app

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

#include "app/assets.hpp"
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
#include "files/web_bundle.hpp"
#include "handlers/category.hpp"
#include "handlers/health.hpp"
#include "handlers/product.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/crash_flush.hpp"
#include "log/logger.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "metrics/requests.hpp"
#include "metrics/server_metrics.hpp"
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
// work never crosses threads and needs no strand. Stopped and joined when it goes. The threads
// are named "<name> <index>".
class IOPool {
 public:
  explicit IOPool(std::size_t loops, std::string_view name = "loop") {
    for (std::size_t i = 0; i < loops; ++i) {
      auto& io = io_.emplace_back(std::make_unique<Loop>());
      work_.emplace_back(asio::make_work_guard(*io));
    }
    for (std::size_t i = 0; i < io_.size(); ++i) {
      threads_.emplace_back([ctx = io_[i].get(), i, prefix = std::string(name)] {
        // Named so that top -H, perf and the benchmarks can tell the loops from the log writer.
        const std::string name = fmt::format("{} {}", prefix, i);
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

// A time limit setting ("5s", "250ms", "1m30s"), in whole milliseconds; "0" (none) only where
// `zero_allowed`.
Result<std::chrono::milliseconds> parseTimeout(std::string_view key,
                                               std::string_view value,
                                               bool zero_allowed = true) {
  const auto d = store::ParseDuration(value);
  if (!d || d->count() < 0 || (!zero_allowed && d->count() == 0)) {
    return Fail(fmt::format("{} must be a {}, got {:?}",
                            key,
                            zero_allowed ? "duration such as 5s, 500ms or 0"
                                         : "positive duration such as 5s or 500ms",
                            std::string(value)));
  }
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

// The pool settings; without DB_MAX_OPEN_CONNS the limit follows the number of event loops.
Result<store::PoolOptions> poolOptions(const config::Config& cfg, std::size_t loops) {
  store::PoolOptions o;
  auto open = parseCount("DB_MAX_OPEN_CONNS", cfg.DBMaxOpenConns, store::DefaultMaxOpen(loops));
  if (!open)
    return Fail(open.error());
  auto idle = parseCount("DB_MAX_IDLE_CONNS", cfg.DBMaxIdleConns, o.max_idle);
  if (!idle)
    return Fail(idle.error());
  auto wait = parseTimeout("DB_POOL_TIMEOUT", cfg.DBPoolTimeout);
  if (!wait)
    return Fail(wait.error());
  o.max_open = *open;
  o.max_idle = *idle;
  o.wait_timeout = *wait;
  return o;
}

// The client-side limits of the HTTP server: idle, body and send timeouts, the minimum rate and
// the connection limit (by default from the process's descriptor limit).
Result<http::ServerOptions> serverOptions(const config::Config& cfg) {
  http::ServerOptions o;
  const auto duration = [](std::string_view key, std::string_view value,
                           std::chrono::steady_clock::duration& out) -> Result<void> {
    auto d = parseTimeout(key, value);
    if (!d)
      return Fail(d.error());
    out = *d;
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

// The pool's connection counts, read at each scrape. The handle must outlive the registry's use.
void addPoolGauges(metrics::Registry& registry, std::string_view pool, const store::DB* db) {
  const metrics::Labels labels = {{"pool", std::string(pool)}};
  registry.AddGaugeFunc("tessary_db_connections_open",
                        "Database connections open, being opened or being killed.",
                        labels,
                        [db] { return static_cast<double>(db->Stats().open); });
  registry.AddGaugeFunc("tessary_db_connections_in_use",
                        "Database connections taken by a statement.",
                        labels,
                        [db] {
                          const auto s = db->Stats();
                          return static_cast<double>(s.open > s.idle ? s.open - s.idle : 0);
                        });
  registry.AddGaugeFunc("tessary_db_connections_idle",
                        "Database connections idle in the pool.",
                        labels,
                        [db] { return static_cast<double>(db->Stats().idle); });
  registry.AddGaugeFunc("tessary_db_statements_waiting",
                        "Statements waiting for a connection at the open limit.",
                        labels,
                        [db] { return static_cast<double>(db->Stats().waiting); });
}

// The storefront's loops and the logger, read at each scrape.
void addServerGauges(metrics::Registry& registry,
                     const http::Server& server,
                     const log::Logger& logger) {
  for (std::size_t i = 0; i < server.Loops(); ++i) {
    const metrics::Labels loop = {{"loop", std::to_string(i)}};
    registry.AddGaugeFunc("tessary_http_connections_open",
                          "Client connections open, per event loop.",
                          loop,
                          [&server, i] { return static_cast<double>(server.LoopStatistics(i).open); });
    registry.AddCounterFunc(
        "tessary_http_connections_moved_total",
        "Kept-alive connections an event loop handed to a less loaded one.",
        loop,
        [&server, i] { return static_cast<double>(server.LoopStatistics(i).moved_out); });
    registry.AddCounterFunc(
        "tessary_http_loop_requests_total",
        "Requests served, per event loop.",
        loop,
        [&server, i] { return static_cast<double>(server.LoopStatistics(i).served); });
  }
  registry.AddCounterFunc("tessary_log_lines_written_total",
                          "Log lines written.",
                          {},
                          [&logger] { return static_cast<double>(logger.Written()); });
  registry.AddCounterFunc("tessary_log_lines_dropped_total",
                          "Log lines dropped because their thread's buffer was full.",
                          {},
                          [&logger] { return static_cast<double>(logger.Dropped()); });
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
                                      std::chrono::milliseconds deadline,
                                      std::atomic<bool>* signalled,
                                      std::promise<Result<void>>* result) {
  auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;  // unsubscribed before any signal
  signalled->store(true);
  asio::co_spawn(signals->get_executor(), absorbSignals(signals), asio::detached);
  auto r = co_await server->Shutdown(deadline);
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
  auto shutdownTimeout = parseTimeout("SHUTDOWN_TIMEOUT", cfg.ShutdownTimeout);
  if (!shutdownTimeout)
    return Fail(shutdownTimeout.error().Wrap("load config"));

  // Counted into by every loop until its thread has stopped: it goes after them.
  metrics::Registry registry;
  metrics::AddProcessMetrics(registry);
  const metrics::RequestMetrics requestMetrics(registry);

  // Teardown runs bottom-up: the databases close while the threads still run, then the threads
  // stop, and only then go the routes that a request cut off at the deadline may still use.
  IOPool pool(*loops);
  http::Router router;
  struct StopPool {
    IOPool& pool;
    ~StopPool() { pool.Stop(); }
  } stop_pool{pool};
  Deferred deferred;

  auto options = poolOptions(cfg, *loops);
  if (!options)
    return Fail(options.error().Wrap("open app db"));
  auto serving = serverOptions(cfg);
  if (!serving)
    return Fail(serving.error().Wrap("load config"));
  options->diagnostics = &logger;
  store::PoolOptions appOptions = *options;
  appOptions.metrics = metrics::PoolMetrics::Register(registry, "app");
  store::PoolOptions prestaOptions = *options;
  prestaOptions.metrics = metrics::PoolMetrics::Register(registry, "prestashop");
  auto app_db = pool.Run(
      store::Open(pool.IO().get_executor(), cfg.PrestaShopDBDialect, cfg.AppDBDSN, appOptions));
  if (!app_db)
    return Fail(app_db.error().Wrap("open app db"));
  std::shared_ptr<store::DB> appDB = *app_db;
  deferred.Add([&logger, appDB] { closeDB(logger, "app db", appDB); });
  addPoolGauges(registry, "app", appDB.get());

  auto presta_db = pool.Run(store::OpenPresta(
      pool.IO().get_executor(), cfg.PrestaShopDBDialect, cfg.PrestaShopDBDSN, prestaOptions));
  if (!presta_db)
    return Fail(presta_db.error().Wrap("open prestashop db"));
  std::shared_ptr<store::DB> prestaDB = *presta_db;
  deferred.Add([&logger, prestaDB] { closeDB(logger, "prestashop db", prestaDB); });
  addPoolGauges(registry, "prestashop", prestaDB.get());

  // The bundle built into the binary unless the operator names a folder (ASSET_DIR).
  auto webAssets = LoadAssets(cfg, files::WebBundle());
  if (!webAssets)
    return Fail(webAssets.error());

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
  const assets::Manifest& manifest = webAssets->manifest;
  auto productEngine = std::make_shared<const render::Engine>(render::New(manifest, *site));
  auto categoryEngine = std::make_shared<const render::Engine>(render::New(manifest, *site));
  // The visitor cookie is scoped and timed like PrestaShop's own, from the shop's settings.
  auto cookieSettings =
      pool.Run(session::LoadCookieSettings(prestaDB, cfg.PrestaShopTablePrefix, shopID));
  if (!cookieSettings)
    return Fail(cookieSettings.error().Wrap("load session cookie settings"));
  const auto ownership = routes::CombineMatchers({*productRoute, *categoryRoute});

  const auto connectTimeout = parseTimeout("PROXY_CONNECT_TIMEOUT", cfg.ProxyConnectTimeout, false);
  if (!connectTimeout)
    return Fail(connectTimeout.error().Wrap("create reverse proxy"));
  const auto readTimeout = parseTimeout("PROXY_READ_TIMEOUT", cfg.ProxyReadTimeout, false);
  if (!readTimeout)
    return Fail(readTimeout.error().Wrap("create reverse proxy"));
  auto shop = proxy::New(cfg.PrestaShopProxyTarget,
                         {.connectTimeout = *connectTimeout,
                          .readTimeout = *readTimeout,
                          .host = cfg.PrestaShopProxyHost == "target" ? proxy::HostHeader::Target
                                                                      : proxy::HostHeader::Client,
                          .logger = &logger,
                          .metrics = metrics::ProxyMetrics::Register(registry)});
  if (!shop)
    return Fail(shop.error().Wrap("create reverse proxy"));
  registry.AddGaugeFunc("tessary_proxy_upstream_connections_idle",
                        "Upstream connections idle in the pool.",
                        {},
                        [proxy = shop->get()] {
                          return static_cast<double>(proxy->IdleConnections());
                        });
  // A product or category that the shop does not show here goes to the shop, which applies its
  // own redirects and its themed 404 page.
  const handlers::Fallback toShop{
      .shop =
          [proxy = *shop](http::Context& c) {
            metrics::SetKind(c, metrics::Kind::Proxy);
            return proxy->Handle(c);
          },
      .logger = &logger,
  };
  auto navTTL = handlers::ParseNavCacheTTL(cfg.NavCacheTTL);
  if (!navTTL)
    return Fail(navTTL.error().Wrap("create navigation cache"));
  auto pageDBTimeout = parseTimeout("PAGE_DB_TIMEOUT", cfg.PageDBTimeout);
  if (!pageDBTimeout)
    return Fail(pageDBTimeout.error().Wrap("create page handlers"));
  // Both pages share one navigation cache: the menu and the header are every page's.
  auto navigation = std::make_shared<handlers::NavigationCache>(
      *navTTL, nullptr, /*max_entries=*/1024, metrics::NavCacheMetrics::Register(registry));
  auto productPage = handlers::NewProductHandler(catalogService,
                                                 customerService,
                                                 cartService,
                                                 productEngine,
                                                 cfg,
                                                 *categoryRoute,
                                                 toShop,
                                                 navigation,
                                                 *pageDBTimeout);
  auto categoryPage = handlers::NewCategoryHandler(catalogService,
                                                   customerService,
                                                   cartService,
                                                   categoryEngine,
                                                   cfg,
                                                   *productRoute,
                                                   *categoryRoute,
                                                   toShop,
                                                   navigation,
                                                   *pageDBTimeout);
  // Each handler marks its requests with its kind for the request metrics; a GET that is no
  // page of ours goes to the shop, and so does a page the shop keeps (toShop).
  http::Handler passThrough = metrics::Marked(metrics::Kind::Proxy, PassThrough(*shop, &logger));
  http::Handler getDispatcher = metrics::Marked(
      metrics::Kind::Proxy,
      GetDispatcher({
          .proxy = *shop,
          .productRoute = *productRoute,
          .categoryRoute = *categoryRoute,
          .productPage =
              [productPage](http::Context& c) {
                metrics::SetKind(c, metrics::Kind::Product);
                return productPage->Show(c);
              },
          .categoryPage =
              [categoryPage](http::Context& c) {
                metrics::SetKind(c, metrics::Kind::Category);
                return categoryPage->Show(c);
              },
          .logger = &logger,
      }));

  router.SetErrorHandler(middleware::HTTPErrorHandler(logger));
  router.Use(middleware::RequestID);
  router.Use(middleware::RealIP);
  router.Use(middleware::AccessLog(logger, &requestMetrics));
  router.Use(middleware::Recover(logger));
  router.Use(session::Session(cfg, *codec, anonymousSessions,
                              session::CatalogLanguages(catalogService), ownership,
                              {.Cookie = *cookieSettings,
                               .Logger = &logger,
                               .Metrics = metrics::SessionMetrics::Register(registry)}));

  router.AddPrefix("GET", "/dist", metrics::Marked(metrics::Kind::Static, webAssets->files));
  router.Add("GET", "/healthz", metrics::Marked(metrics::Kind::Health, handlers::Healthz));
  router.Add("GET",
             "/readyz",
             metrics::Marked(metrics::Kind::Health,
                             handlers::Readyz(appDB, prestaDB, cfg.PrestaShopProxyTarget)));
  router.AddCatchAll("GET", getDispatcher);
  for (auto method : http::kPassThroughMethods)
    router.AddCatchAll(method, passThrough);

  http::Server server(pool.Executors(), router.Handler(), logger, *serving);
  if (auto listened = server.Listen(cfg.AppAddr); !listened)
    return Fail(listened.error());
  addServerGauges(registry, server, logger);

  // The scrape endpoint, on a loop of its own: a scrape never waits behind storefront requests,
  // nor they behind it. It stops after the storefront, so a drain can be watched to its end.
  http::Router metricsRouter;
  std::optional<IOPool> metricsLoop;
  std::optional<http::Server> metricsServer;
  if (!cfg.MetricsAddr.empty()) {
    metricsRouter.Add("GET", "/metrics", metrics::ExpositionHandler(registry));
    metricsLoop.emplace(1, "metrics");
    metricsServer.emplace(metricsLoop->Executors(), metricsRouter.Handler(), logger);
    if (auto listened = metricsServer->Listen(cfg.MetricsAddr); !listened)
      return Fail(listened.error().Wrap("serve metrics"));
    asio::co_spawn(metricsLoop->IO(),
                   metricsServer->Serve(),
                   [&logger](std::exception_ptr e, Result<void> served) {
                     if (e || !served) {
                       logger.Error("metrics listener stopped",
                                    {{"error", e ? "exception" : served.error().Message()}});
                     }
                   });
    logger.Info("serving metrics",
                {{"addr", cfg.MetricsAddr}, {"port", metricsServer->Port()}, {"path", "/metrics"}});
  }

  auto signal_strand = asio::make_strand(pool.IO());
  asio::signal_set signals(signal_strand, SIGINT, SIGTERM);
  std::atomic<bool> signalled{false};
  std::promise<Result<void>> shutdown_result;
  auto shutdown_future = shutdown_result.get_future();
  asio::co_spawn(signal_strand,
                 shutdownWatcher(&signals, &server, *shutdownTimeout, &signalled, &shutdown_result),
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
  if (metricsServer)
    (void)metricsLoop->Run(metricsServer->Shutdown(std::chrono::seconds(1)));
  if (!served) {
    unsubscribe();
    return Fail(served.error());
  }
  if (signalled.load() && !shutdown_future.get()) {
    // Asked to stop, the server stopped: the requests it had to cut are the operator's to know,
    // not a failure of the process (a supervisor would otherwise mark the stop as a crash).
    logger.Warn("shutdown cut requests",
                {{"cut", static_cast<std::int64_t>(server.CutAtShutdown())},
                 {"timeout_ms", static_cast<std::int64_t>(shutdownTimeout->count())}});
  }
  unsubscribe();
  return Result<void>{};
}

}  // namespace

int Serve() {
  // Writes to a closed peer must come back as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::Logger logger;
  // A crash still writes the lines queued before it, which tend to be the ones that explain it.
  const log::FlushOnCrash flush_on_crash(logger);
  auto result = run(logger);
  if (!result) {
    logger.Error("fatal", {{"error", result.error().Message()}});
    return 1;
  }
  return 0;
}

}  // namespace tessary::app

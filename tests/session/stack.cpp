/*
 * Runs the session middleware in a live HTTP server and lets tests see the outcome from outside,
 * as JSON pages, log lines and table counts. The constructor builds in dependency order: the shop
 * database, the logger, the server, a database handle opened on the server's io context, the
 * cookie codec, the router and last the handler that the server's callback calls. The destructor
 * stops the server before it releases what requests use. Log lines arrive through the logger's
 * callback and are read back under the same mutex.
 */
#include "session/stack.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "catalog/service.hpp"
#include "config/config.hpp"
#include "http/json.hpp"
#include "middleware/http.hpp"
#include "middleware/session_slot.hpp"
#include "routes/route.hpp"
#include "session/anonymous.hpp"
#include "session/middleware.hpp"

namespace tessary::sessiontest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An absent id becomes JSON null, so a test can tell "no cart" from a cart id of 0.
boost::json::value optional(std::optional<std::int64_t> v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

asio::awaitable<Result<void>> page(http::Context& ctx) {
  const auto s = middleware::GetSession(ctx);
  // A missing key reads as an empty string, so unlike the ids above, absent and empty look the
  // same on the page.
  auto entry = [&s](const char* k) {
    auto it = s->Values.find(k);
    return it == s->Values.end() ? std::string() : it->second;
  };
  boost::json::object body{
      {"parse_status", cookie::ToString(s->ParseStatus)},
      {"customer_id", optional(s->CustomerID)},
      {"cart_id", optional(s->CartID)},
      {"id_lang", optional(s->LanguageID)},
      {"iso_code_country", entry("iso_code_country")},
      {"id_guest", optional(s->GuestID)},
  };
  co_return co_await http::JSON(ctx, 200, body);
}

}  // namespace

std::string VectorsCookieKey() {
  // A file that cannot be opened leaves the text empty, and the JSON parser throws on that; at()
  // throws if the key is missing.
  std::ifstream in(TESSARY_DATA_DIR "/vectors/prestashop_cookies.json");
  std::stringstream text;
  text << in.rdbuf();
  return std::string(boost::json::parse(text.str()).at("cookie_key").as_string());
}

Stack::Stack(StackOptions o) : version_(o.version) {
  shop_ = std::make_unique<prestashop::TestShop>(o.shape, "session_stack");
  // A second language and market to switch to.
  prestashop::Batch b(o.shape);
  b.Add(prestashop::Lang{.id = 2, .name = "Français", .iso_code = "fr", .language_code = "fr-fr"});
  b.Add(prestashop::Country{.id = 56, .iso_code = "CZ"});
  b.Apply(shop_->db);

  // The line is copied into the vector under the lock, because a test may be reading in Lines at
  // the same moment.
  logger_ = std::make_unique<log::Logger>([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
  // The callback reads handler_ through this on each request, so the server can exist before the
  // router does. It has to, since the database handle below needs the server's io context.
  server_ = std::make_unique<testhttp::TestServer>(
      [this](http::Context& ctx) { return handler_(ctx); }, http::ServerOptions{}, 4);
  // get() blocks this thread until the coroutine ends, so the io context must already be running
  // on other threads.
  auto opened = asio::co_spawn(server_->IO(),
                               store::OpenPresta(server_->IO().get_executor(),
                                                 "mariadb",
                                                 shop_->db.unix_dsn,
                                                 {.max_open = o.maxOpen, .max_idle = o.maxOpen}),
                               asio::use_future)
                    .get();
  if (!opened)
    throw std::runtime_error(opened.error().Message());
  db_ = *opened;

  config::Config cfg;
  cfg.PrestaShopVersion = o.version;
  cfg.PrestaShopShopID = "1";
  cfg.RouteOwnershipConfig = "/product/";
  cfg.PrestaShopCookieKey = o.cookieKey.empty() ? VectorsCookieKey() : o.cookieKey;
  cfg.PrestaShopCookieIV = o.cookieIV;
  cfg.PrestaShopProxyTarget = "http://127.0.0.1:1";
  codec_ = cookie::NewNativeCodec(cfg.CookieConfig());

  auto product = routes::CompileProductRoute("");
  auto category = routes::CompileCategoryRoute("");
  if (!product || !category)
    throw std::runtime_error("compile default rules");
  auto matcher = routes::CombineMatchers({*product, *category});

  // RequestID is registered ahead of AccessLog, whose records AccessLine later finds by their
  // request_id.
  router_ = std::make_unique<http::Router>();
  router_->SetErrorHandler(middleware::HTTPErrorHandler(*logger_));
  router_->Use(middleware::RequestID);
  router_->Use(middleware::AccessLog(*logger_));
  router_->Use(middleware::Recover(*logger_));
  if (o.withSession) {
    router_->Use(session::Session(
        cfg,
        codec_,
        std::make_shared<const session::Service>(db_, "ps_", 1),
        session::CatalogLanguages(std::make_shared<const catalog::Service>(db_, "ps_")),
        matcher,
        {.Cookie = o.cookie, .Logger = logger_.get()}));
  }
  router_->AddCatchAll("GET", page);
  router_->AddCatchAll("POST", page);
  // Assigned after all middleware and routes are registered; until then the server's callback has
  // nothing to call.
  handler_ = router_->Handler();
}

// Requests must end before the handler and router go, and the database handle is closed while the
// server that owns its io context still exists. The logger outlives them all as a member, because
// the middleware refers to it.
Stack::~Stack() {
  (void)server_->Shutdown(5s);
  handler_ = nullptr;
  router_.reset();
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  server_.reset();
}

std::string Stack::CookieName(std::string_view host) const {
  config::Config cfg;
  // Version and shop id must match what the constructor puts in its config, so change them in both
  // places.
  cfg.PrestaShopVersion = version_;
  cfg.PrestaShopShopID = "1";
  return cfg.DeriveCookieName(host);
}

std::vector<std::string> Stack::Lines() const {
  // Returns a copy, so callers can walk the lines without holding the lock.
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Stack::AccessLine(std::string_view requestID) const {
  // The closing quote is part of the needle, so id "ab" does not match a record for "abc".
  const std::string needle = "\"request_id\":\"" + std::string(requestID) + "\"";
  // Polls up to 500 times with 10 ms pauses, about 5 seconds, and then gives up with an empty
  // string.
  for (int i = 0; i < 500; ++i) {
    for (const auto& line : Lines()) {
      if (line.find("\"request complete\"") != std::string::npos &&
          line.find(needle) != std::string::npos) {
        return line;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

int Stack::Count(std::string_view table) const {
  // The name is joined to the prefix as plain SQL text: "guest" counts ps_guest.
  auto rows = testsupport::QuerySQL(shop_->db, "SELECT COUNT(*) FROM ps_" + std::string(table));
  return std::stoi(*rows.at(0).at(0));
}

}  // namespace tessary::sessiontest

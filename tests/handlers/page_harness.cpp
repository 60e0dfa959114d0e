/*
 * Runs the shop's product and category pages in a test server and turns the answers into data that
 * tests can compare. The constructor starts the server with forwarding routes, opens the shop
 * database on the server's io_context, then builds the page handlers and binds them to get_ and
 * other_. Send gives each request its own id and waits for the log line that carries it, so a
 * following Records call can see it. The log lines and the request counter are shared between
 * threads under mu_. View parses a page's HTML into titles, menus, pickers, cards and paging
 * links.
 */
#include "handlers/page_harness.hpp"

#include <charconv>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "app/dispatch.hpp"
#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "customer/service.hpp"
#include "handlers/category.hpp"
#include "handlers/page_shop.hpp"
#include "handlers/product.hpp"
#include "middleware/http.hpp"
#include "middleware/session_slot.hpp"
#include "render/engine.hpp"
#include "routes/service.hpp"

namespace tessary::pagetest {

namespace {

// Accepts a string only if all of it is a decimal integer: "12" gives 12, while "", "12x" and a
// value too large for 64 bits give nullopt.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers empty, non-numeric and overflowing input; the pointer check catches
  // trailing text, as from_chars stops at the "x" of "12x" without an error.
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

// The stand-in for the session middleware: a record built from "X-Test-Session".
http::Handler testSession(http::Handler next) {
  return [next = std::move(next)](http::Context& c) {
    auto session = std::make_shared<cookie::SessionContext>();
    const auto field = c.Request().find("X-Test-Session");
    // Without the header the session keeps its defaults and is not marked Decoded; an empty header
    // still marks it.
    if (field != c.Request().end()) {
      std::string_view rest(field->value().data(), field->value().size());
      // For "customer=7;lang=2" the first pass finds ';' at 10, takes "customer=7" and leaves
      // "lang=2"; the second finds none, takes the rest and empties it, which ends the loop.
      // Spaces are not trimmed, unknown keys are skipped and a repeated key overwrites the earlier
      // value.
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // A pair without '=' is all key with an empty value, which number turns into nullopt.
        const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        if (key == "customer") {
          // The key alone logs the visitor in, so "customer=x" gives a logged-in session without a
          // customer id.
          session->CustomerID = number(value);
          session->IsLoggedIn = true;
        } else if (key == "cart") {
          session->CartID = number(value);
        } else if (key == "lang") {
          session->LanguageID = number(value);
        } else if (key == "shop") {
          session->ShopID = number(value);
        } else if (key == "country") {
          session->Values["iso_code_country"] = std::string(value);
        }
      }
      session->ParseStatus = cookie::ParseStatus::Decoded;
    }
    middleware::SetSession(c, std::move(session));
    return next(c);
  };
}

// Runs a coroutine on the server's io_context and waits for its result; an exception thrown in it
// is rethrown here. Call it from a thread that does not run that io_context, or get() can block
// the very work it waits for.
template <class T>
T runOn(testhttp::TestServer& server, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(server.IO(), std::move(a), boost::asio::use_future).get();
}

}  // namespace

Pages::Pages(std::string_view hint, PagesOptions options)
    : database_(CreatePageShop(hint)), logger_([this](std::string_view line) {
        {
          // The inner scope releases mu_ before notify_all, so a woken Send can take it straight
          // away.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }
        // Lines arrive from the logger's writer thread, after the answer: wake Send's wait.
        logged_.notify_all();
      }) {
  router_.SetErrorHandler(middleware::HTTPErrorHandler(logger_));
  // Send recognises its log line by the request id, so this stage has to stay in the chain along
  // with the logging.
  router_.Use(middleware::RequestID);
  router_.Use(middleware::AccessLog(logger_));
  router_.Use(middleware::Recover(logger_));
  router_.Use(testSession);
  // The routes are bound once the database is open on the server's io_context.
  router_.AddCatchAll("GET", [this](http::Context& c) { return get_(c); });
  for (auto method : http::kPassThroughMethods)
    router_.AddCatchAll(method, [this](http::Context& c) { return other_(c); });
  server_ = std::make_unique<testhttp::TestServer>(router_.Handler());

  auto ex = server_->IO().get_executor();
  std::string dsn = database_.unix_dsn;
  // With a relay the database is reached over TCP through it, so a test can disturb the
  // connection; otherwise the unix socket is used.
  if (options.relay) {
    relay_ = std::make_unique<testsupport::Relay>(database_.port);
    dsn = "root@tcp(127.0.0.1:" + std::to_string(relay_->Port()) + ")/" + database_.name;
  }
  auto opened = runOn(*server_, store::OpenPresta(ex, "mariadb", dsn, options.pool));
  if (!opened)
    throw std::runtime_error("open shop db: " + opened.error().Message());
  db_ = *opened;
  const routes::Service rules = routes::NewService(db_, "ps_");
  auto productRoute = runOn(*server_, rules.LoadProductRoute());
  auto categoryRoute = runOn(*server_, rules.LoadCategoryRoute());
  if (!productRoute || !categoryRoute)
    throw std::runtime_error("load routes");
  auto shop = proxy::New(upstream_.URL());
  if (!shop)
    throw std::runtime_error("proxy");
  proxy_ = *shop;

  auto catalog = std::make_shared<const catalog::Service>(db_, "ps_");
  auto customers = std::make_shared<const customer::Service>(db_, "ps_");
  auto carts = std::make_shared<const cart::Service>(db_, "ps_");
  auto engine = std::make_shared<const render::Engine>(render::New({}, {}));
  config::Config cfg;
  cfg.PrestaShopBaseURL = "https://shop.test";
  const handlers::Fallback toShop{
      .shop = [proxy = proxy_](http::Context& c) { return proxy->Handle(c); },
      .logger = &logger_,
  };
  // A zero lifetime leaves navigation_ null, and both page handlers are handed that null in place
  // of a cache.
  if (options.navTTL.count() > 0)
    navigation_ = std::make_shared<handlers::NavigationCache>(options.navTTL);
  auto product = handlers::NewProductHandler(catalog,
                                             customers,
                                             carts,
                                             engine,
                                             cfg,
                                             *categoryRoute,
                                             toShop,
                                             navigation_,
                                             options.dbTimeout);
  auto category = handlers::NewCategoryHandler(catalog,
                                               customers,
                                               carts,
                                               engine,
                                               cfg,
                                               *productRoute,
                                               *categoryRoute,
                                               toShop,
                                               navigation_,
                                               options.dbTimeout);
  // The catch-all routes call get_ and other_ as they are at that moment, so no request may arrive
  // before these two assignments.
  get_ = app::GetDispatcher({
      .proxy = proxy_,
      .productRoute = *productRoute,
      .categoryRoute = *categoryRoute,
      .productPage = [product](http::Context& c) { return product->Show(c); },
      .categoryPage = [category](http::Context& c) { return category->Show(c); },
      .logger = &logger_,
  });
  other_ = app::PassThrough(proxy_, &logger_);
}

Pages::~Pages() {
  (void)server_->Shutdown(std::chrono::seconds(5));
  if (db_)
    (void)db_->Close();
  // Both dispatchers were given proxy_, and get_ also the page handlers built on db_. They are
  // cleared first so that they do not keep either alive past the resets below.
  get_ = nullptr;
  other_ = nullptr;
  // Pooled sockets belong to the server's io_context: they go before it.
  proxy_.reset();
  db_.reset();
  server_.reset();
}

e2e::HttpResponse Pages::Get(std::string_view target, std::string_view headers) {
  return Send("GET", target, headers);
}

// The headers argument is placed right before the blank line that ends the request head, so each
// header in it must bring its own "\r\n", as in "X-Test-Session: cart=5\r\n".
e2e::HttpResponse Pages::Send(std::string_view method,
                              std::string_view target,
                              std::string_view headers) {
  std::string id;
  {
    // The counter is raised under the lock, so simultaneous calls get different ids.
    std::lock_guard lock(mu_);
    id = "page-test-" + std::to_string(++requests_);
  }
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\nX-Request-Id: " + id +
                    "\r\n" + std::string(headers) + "\r\n";
  e2e::HttpResponse r = e2e::Fetch(server_->Port(), raw);
  // The closing quote is part of the mark; without it "page-test-1" would also match the line of
  // "page-test-10".
  const std::string mark = "\"request_id\":\"" + id + "\"";
  std::unique_lock lock(mu_);
  // A line that is already there ends the wait at once. Otherwise the wait releases mu_ so the
  // logger's callback can append. After 10 seconds the response is returned even if no line came.
  logged_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& line : lines_) {
      if (line.find(mark) != std::string::npos)
        return true;
    }
    return false;
  });
  return r;
}

void Pages::Exec(std::string_view sql) const {
  testsupport::ExecSQL(database_, sql);
}

// Returns the lines in the order they arrived. Each must be a JSON object, or the parse throws.
std::vector<boost::json::object> Pages::Records() {
  std::lock_guard lock(mu_);
  std::vector<boost::json::object> out;
  for (const auto& line : lines_)
    out.push_back(boost::json::parse(line).as_object());
  return out;
}

// The request counter is left alone, so ids stay unique after the log is cleared.
void Pages::ClearLog() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

namespace {

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \n\t");
  // Text of nothing but whitespace returns here, since substr would throw on npos. For "  Sale\n"
  // first is 2 and the last kept character is at 5, so the length is 4.
  if (first == std::string::npos)
    return "";
  return s.substr(first, s.find_last_not_of(" \n\t") - first + 1);
}

// Null is allowed and gives no links, so callers can pass on a lookup that found nothing.
std::vector<Link> links(const testdom::Node* under) {
  std::vector<Link> out;
  if (under == nullptr)
    return out;
  for (const testdom::Node* a : under->ByTag("a"))
    out.push_back({trim(a->Text()), a->Attr("href")});
  return out;
}

// Returns the first panel whose first title equals the given text once trimmed, or null if there
// is none.
const testdom::Node* picker(const testdom::Node& root, std::string_view title) {
  for (const testdom::Node* panel : root.ByClass("locale-picker__panel")) {
    const auto titles = panel->ByClass("locale-picker__title");
    if (!titles.empty() && trim(titles.front()->Text()) == title)
      return panel;
  }
  return nullptr;
}

}  // namespace

// A part missing from the page leaves its field empty rather than failing, so a test has to check
// for what it expects.
PageView View(const std::string& html) {
  PageView v;
  v.root = testdom::Parse(html);
  const testdom::Node& root = *v.root;
  const auto h1 = root.ByTag("h1");
  if (!h1.empty())
    v.title = trim(h1.front()->Text());
  v.text = root.Text();
  // The site menu holds the nested menu first, then the same links as a mega menu.
  const testdom::Node* nav = root.ByID("site-menu");
  const testdom::Node* menu = nullptr;
  if (nav != nullptr && !nav->Elements().empty())
    menu = nav->Elements().front();
  v.menu = links(menu);
  if (menu != nullptr) {
    // The menu field gets the links of every level, but menuTop takes one per entry of the
    // outermost list: the first link inside the entry, which comes ahead of those of its submenu.
    const auto lists = menu->ByTag("ul");
    if (!lists.empty()) {
      for (const testdom::Node* li : lists.front()->Elements()) {
        const auto as = li->ByTag("a");
        if (!as.empty())
          v.menuTop.push_back(trim(as.front()->Text()));
      }
    }
  }
  for (const Link& l : links(picker(root, "Language")))
    v.languages.push_back(l);
  for (const Link& l : links(picker(root, "Market")))
    v.markets.push_back(l);
  // A card is named by its first h2 and linked by its last anchor; either is "" when the card has
  // none.
  for (const testdom::Node* card : root.ByTag("article")) {
    const auto names = card->ByTag("h2");
    const auto as = card->ByTag("a");
    v.cards.push_back({names.empty() ? "" : trim(names.front()->Text()),
                       as.empty() ? "" : as.back()->Attr("href")});
  }
  // If several anchors share a rel value, the last one on the page wins.
  for (const testdom::Node* a : root.ByTag("a")) {
    if (a->Attr("rel") == "prev")
      v.prev = a->Attr("href");
    if (a->Attr("rel") == "next")
      v.next = a->Attr("href");
  }
  return v;
}

}  // namespace tessary::pagetest

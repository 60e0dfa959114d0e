#pragma once

// The page handlers behind the real HTTP server, in process: the real GET dispatcher, catalog,
// customer and cart services on a fixture shop database, the real render engine, and the shop
// stand-in behind the proxy. A visitor's session comes from the "X-Test-Session" request field
// ("customer=7;cart=9;lang=2;shop=1;country=FR"), standing in for the cookie.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "e2e/harness.hpp"
#include "handlers/nav_cache.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "log/logger.hpp"
#include "proxy/proxy.hpp"
#include "proxy/upstream.hpp"
#include "render/dom.hpp"
#include "handlers/page.hpp"
#include "store/db.hpp"
#include "support/relay.hpp"
#include "support/testdb.hpp"

namespace tessary::pagetest {

struct PagesOptions {
  store::PoolOptions pool;  ///< the shop database's pool (DB_MAX_OPEN_CONNS and the like)
  std::chrono::milliseconds navTTL{0};  ///< the navigation cache's lifetime; 0: none
  /// The pages' database deadline (PAGE_DB_TIMEOUT).
  std::chrono::milliseconds dbTimeout = handlers::kDefaultPageDBTimeout;
  /// The shop database reached over TCP through a relay the test can shut (Pages::DBRelay).
  bool relay = false;
};

class Pages {
 public:
  explicit Pages(std::string_view hint, PagesOptions options = {});
  ~Pages();

  /// GET `target` with extra header lines ("Name: value\r\n" each). Returns once the request's
  /// access-log line is written, so the log holds every line of the request.
  e2e::HttpResponse Get(std::string_view target, std::string_view headers = {});
  /// Any method.
  e2e::HttpResponse Send(std::string_view method, std::string_view target,
                         std::string_view headers = {});

  /// Statements run in the shop database.
  void Exec(std::string_view sql) const;
  /// The log records written so far, parsed.
  std::vector<boost::json::object> Records();
  void ClearLog();

  [[nodiscard]] const proxytest::Upstream& Upstream() const { return upstream_; }
  [[nodiscard]] int Port() const { return server_->Port(); }
  /// The shop database itself (for statements of a test's own).
  [[nodiscard]] const testsupport::TestDatabase& Database() const { return database_; }
  [[nodiscard]] const std::shared_ptr<store::DB>& DB() const { return db_; }
  /// The relay in front of the shop database; null unless asked for.
  [[nodiscard]] testsupport::Relay* DBRelay() const { return relay_.get(); }
  /// The pages' navigation cache; null without one.
  [[nodiscard]] const std::shared_ptr<handlers::NavigationCache>& Navigation() const {
    return navigation_;
  }

 private:
  testsupport::TestDatabase database_;
  std::unique_ptr<testsupport::Relay> relay_;
  proxytest::Upstream upstream_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::condition_variable logged_;
  int requests_ = 0;
  log::Logger logger_;
  http::Router router_;
  http::Handler get_;
  http::Handler other_;
  std::unique_ptr<testhttp::TestServer> server_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<proxy::Handler> proxy_;
  std::shared_ptr<handlers::NavigationCache> navigation_;
};

/// What a rendered page shows, read back from its HTML.
struct Link {
  std::string text;
  std::string href;
  bool operator==(const Link&) const = default;
};
inline void PrintTo(const Link& l, std::ostream* os) {
  *os << "{\"" << l.text << "\", \"" << l.href << "\"}";
}
struct PageView {
  std::unique_ptr<testdom::Node> root;
  std::string title;                 ///< the h1
  std::string text;                  ///< every text of the page
  std::vector<Link> menu;            ///< links of the site menu, depth first
  std::vector<std::string> menuTop;  ///< names of the menu's top level
  std::vector<Link> languages;       ///< the language picker's links
  std::vector<Link> markets;         ///< the market picker's links
  std::vector<Link> cards;           ///< product card names and links
  std::string prev, next;            ///< pager links ("" when absent)
};
/// Parses a page; fails the test (throws) on markup that does not parse.
PageView View(const std::string& html);

}  // namespace tessary::pagetest

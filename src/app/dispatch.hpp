#pragma once

// The two catch-all route handlers: the GET dispatcher, which decides between the server's own
// pages and the shop, and the pass-through for every other method.

#include <memory>

#include "http/context.hpp"
#include "log/logger.hpp"
#include "proxy/proxy.hpp"
#include "routes/route.hpp"

namespace tessary::app {

/// What the GET dispatcher chooses between. Built once at start; read-only afterwards.
struct GetRoutes {
  /// The shop: everything that is not one of our pages.
  std::shared_ptr<proxy::Handler> proxy;
  /// The shop's compiled URL rules; null stands for the default rule.
  std::shared_ptr<const routes::ProductRoute> productRoute;
  std::shared_ptr<const routes::CategoryRoute> categoryRoute;
  /// The page handlers; an empty one leaves its pages to the shop.
  http::Handler productPage;
  http::Handler categoryPage;
  /// Where the dispatch lines go; null writes none.
  log::Logger* logger = nullptr;
};

/// The GET catch-all. Matches the decoded path against both rules and logs what they found
/// ("route dispatch probe"), then logs its decision ("route dispatch") and answers: a product
/// URL with the product page (the product rule wins when both match), a category URL with the
/// category page, anything else from the shop. Stateless; safe for concurrent use.
[[nodiscard]] http::Handler GetDispatcher(GetRoutes routes);

/// The catch-all of every other method: always the shop, after one "route dispatch" line
/// (written to `logger`; null writes none).
[[nodiscard]] http::Handler PassThrough(std::shared_ptr<proxy::Handler> proxy,
                                        log::Logger* logger = nullptr);

}  // namespace tessary::app

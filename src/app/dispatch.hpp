#pragma once

// The two catch-all route handlers: the GET dispatcher, which decides between the server's own
// pages and the shop, and the pass-through for every other method.

#include <memory>

#include "http/context.hpp"
#include "proxy/proxy.hpp"

namespace tessary::app {

/// What the GET dispatcher chooses between. Built once at start; read-only afterwards.
struct GetRoutes {
  /// The shop: everything that is not one of our pages.
  std::shared_ptr<proxy::Handler> proxy;
};

/// The GET catch-all: our product and category pages for the shop's URLs of those, the shop for
/// every other path. Logs its decision ("route dispatch"). Stateless; safe for concurrent use.
[[nodiscard]] http::Handler GetDispatcher(GetRoutes routes);

/// The catch-all of every other method: always the shop, after one "route dispatch" line.
[[nodiscard]] http::Handler PassThrough(std::shared_ptr<proxy::Handler> proxy);

}  // namespace tessary::app

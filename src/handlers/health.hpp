#pragma once

// Liveness and readiness endpoints for the process supervisor or load balancer.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/context.hpp"
#include "store/db.hpp"

namespace tessary::handlers {

/// GET /healthz: 200 {"status":"ok"} while the process serves HTTP; checks nothing.
[[nodiscard]] boost::asio::awaitable<Result<void>> Healthz(http::Context& ctx);

/// GET /readyz: pings the application database, then the PrestaShop database, within one shared
/// 2-second deadline (cancelled with the request), then checks that a proxy target is configured.
/// 503 "app db unavailable" / "prestashop db unavailable" / "prestashop proxy target unavailable"
/// at the first failure, else 200 {"status":"ready"}. The handles must outlive the handler.
[[nodiscard]] http::Handler Readyz(std::shared_ptr<store::DB> appDB,
                                   std::shared_ptr<store::DB> prestaDB,
                                   std::string proxyTarget);

/// Pings `db` (a pooled or new connection and the protocol's ping); a missing handle fails.
[[nodiscard]] boost::asio::awaitable<Result<void>> pingDB(store::DB* db);

}  // namespace tessary::handlers

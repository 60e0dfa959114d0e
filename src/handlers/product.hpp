#pragma once

// The product page: the product with the visitor's customer and cart, the category link, the
// menu and the header's pickers, streamed by the render engine.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "customer/service.hpp"
#include "handlers/page.hpp"
#include "http/context.hpp"
#include "render/engine.hpp"
#include "routes/route.hpp"

namespace tessary::handlers {

/// Answers a GET whose path the product rule matched. Built once at start; holds no per-request
/// state and only reads its fields, so one handler serves every request at once.
class ProductHandler {
 public:
  ProductHandler(std::shared_ptr<const catalog::Service> products,
                 std::shared_ptr<const customer::Service> customers,
                 std::shared_ptr<const cart::Service> carts,
                 std::shared_ptr<const render::Engine> renderer,
                 config::Config cfg,
                 std::shared_ptr<const routes::CategoryRoute> categories,
                 Fallback fallback,
                 std::shared_ptr<NavigationCache> navigation = nullptr,
                 std::chrono::milliseconds db_timeout = kDefaultPageDBTimeout);

  /// Streams the page. A product the shop does not show here goes to the shop (Fallback). A
  /// failed lookup is returned: the product's, customer's and cart's unchanged (500 "internal
  /// server error"), the menu's and the header's as HTTP 500 "menu query failed: ..." and
  /// "locale query failed: ...". When the first failure says the database is out of reach or
  /// busy, or the lookups outlast `db_timeout` (they are then stopped), the page answers 503 with
  /// its HTML error page instead (answerUnavailable). Nothing is written before the page starts.
  [[nodiscard]] asio::awaitable<Result<void>> Show(http::Context& c) const;

 private:
  struct Lookups;
  // Everything the page reads from the database, side by side after the language.
  [[nodiscard]] asio::awaitable<Lookups> lookUp(
      const http::Context& c, std::shared_ptr<const cookie::SessionContext> session) const;

  std::shared_ptr<const catalog::Service> products_;
  std::shared_ptr<const customer::Service> customers_;  // may be null: no customer looked up
  std::shared_ptr<const cart::Service> carts_;          // may be null: no cart looked up
  std::shared_ptr<const render::Engine> renderer_;
  config::Config config_;
  std::shared_ptr<const routes::CategoryRoute> categories_;  // may be null: no links, no menu
  Fallback fallback_;
  std::shared_ptr<NavigationCache> navigation_;  // may be null: a query per page
  std::chrono::milliseconds db_timeout_;          // 0: no deadline
};

[[nodiscard]] std::shared_ptr<const ProductHandler> NewProductHandler(
    std::shared_ptr<const catalog::Service> products,
    std::shared_ptr<const customer::Service> customers,
    std::shared_ptr<const cart::Service> carts,
    std::shared_ptr<const render::Engine> renderer,
    config::Config cfg,
    std::shared_ptr<const routes::CategoryRoute> categories,
    Fallback fallback,
    std::shared_ptr<NavigationCache> navigation = nullptr,
    std::chrono::milliseconds db_timeout = kDefaultPageDBTimeout);

/// The link to the product's default category under the request's language prefix; empty
/// without a route, a product or a category.
[[nodiscard]] std::string productCategoryURL(const LinkContext& request,
                                             const routes::CategoryRoute* categories,
                                             const catalog::ProductPageData* product);

/// The customer of the session, when it has one and the service exists; a missing customer row
/// is no customer, not an error.
[[nodiscard]] asio::awaitable<Result<std::optional<customer::Profile>>> lookupCustomer(
    const customer::Service* customers, std::optional<std::int64_t> id);
/// The cart summary of the session, when it has a cart and the service exists.
[[nodiscard]] asio::awaitable<Result<std::optional<cart::Summary>>> lookupCart(
    const cart::Service* carts, std::optional<std::int64_t> id);

}  // namespace tessary::handlers

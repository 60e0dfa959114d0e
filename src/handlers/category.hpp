#pragma once

// The category page: the category with one page of its product cards, the visitor's customer and
// cart, the menu and the header's pickers, streamed by the render engine.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "customer/service.hpp"
#include "handlers/page.hpp"
#include "http/context.hpp"
#include "render/engine.hpp"
#include "render/viewmodel.hpp"
#include "routes/route.hpp"

namespace tessary::handlers {

/// Answers a GET whose path the category rule matched. Built once at start; holds no per-request
/// state, so one handler serves every request at once.
class CategoryHandler {
 public:
  CategoryHandler(std::shared_ptr<const catalog::Service> catalog,
                  std::shared_ptr<const customer::Service> customers,
                  std::shared_ptr<const cart::Service> carts,
                  std::shared_ptr<const render::Engine> renderer,
                  config::Config cfg,
                  std::shared_ptr<const routes::ProductRoute> products,
                  std::shared_ptr<const routes::CategoryRoute> categories,
                  Fallback fallback,
                 std::shared_ptr<NavigationCache> navigation = nullptr,
                 std::chrono::milliseconds db_timeout = kDefaultPageDBTimeout);

  /// Streams the page of the grid the "page" parameter names. A category the shop does not show
  /// here goes to the shop (Fallback). Every failed lookup is an HTTP 500 naming it ("category
  /// query failed: ", "customer query failed: ", "cart query failed: ", "menu query failed: ",
  /// "locale query failed: " and the error's text), and a page cut off while streaming
  /// "category render failed: ...". When the first failure says the database is out of reach or
  /// busy, or the lookups outlast `db_timeout` (they are then stopped), the page answers 503 with
  /// its HTML error page instead (answerUnavailable). Nothing is written before the page starts.
  [[nodiscard]] asio::awaitable<Result<void>> Show(http::Context& c) const;

 private:
  struct Lookups;
  // Everything the page reads from the database, side by side after the language.
  [[nodiscard]] asio::awaitable<Lookups> lookUp(
      const http::Context& c, std::shared_ptr<const cookie::SessionContext> session) const;

  std::shared_ptr<const catalog::Service> catalog_;
  std::shared_ptr<const customer::Service> customers_;
  std::shared_ptr<const cart::Service> carts_;
  std::shared_ptr<const render::Engine> renderer_;
  config::Config config_;
  std::shared_ptr<const routes::ProductRoute> products_;  // may be null: the default rule
  std::shared_ptr<const routes::CategoryRoute> categories_;  // may be null: no menu
  Fallback fallback_;
  std::shared_ptr<NavigationCache> navigation_;  // may be null: a query per page
  std::chrono::milliseconds db_timeout_;          // 0: no deadline
};

[[nodiscard]] std::shared_ptr<const CategoryHandler> NewCategoryHandler(
    std::shared_ptr<const catalog::Service> catalog,
    std::shared_ptr<const customer::Service> customers,
    std::shared_ptr<const cart::Service> carts,
    std::shared_ptr<const render::Engine> renderer,
    config::Config cfg,
    std::shared_ptr<const routes::ProductRoute> products,
    std::shared_ptr<const routes::CategoryRoute> categories,
    Fallback fallback,
    std::shared_ptr<NavigationCache> navigation = nullptr,
    std::chrono::milliseconds db_timeout = kDefaultPageDBTimeout);

/// Sets every card's link: the product rule (the default one when `products` is null) with the
/// category's own slug as the category path and the request's language prefix.
void assignCategoryProductLinks(const LinkContext& request,
                                const routes::ProductRoute* products,
                                viewmodel::CategoryPageData* data);

}  // namespace tessary::handlers

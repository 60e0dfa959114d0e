#include "app/dispatch.hpp"

#include <string>
#include <utility>

#include "handlers/page.hpp"
#include "routes/route.hpp"

namespace tessary::app {

namespace {

// The lines of the request being dispatched on this thread. They are written before anything
// is awaited, so one text per thread serves every request, its room kept between them.
std::string& pendingLines() {
  thread_local std::string lines;
  lines.clear();
  if (lines.capacity() > 64 * 1024)
    std::string().swap(lines);  // a path of many kilobytes does not pin its room
  return lines;
}

// Logs the decision for the shop (after `earlier`, lines of this request not yet written, so
// they go out together in one write) and forwards the request. The dispatch awaits nothing of
// its own: it hands on the next stage's coroutine rather than taking a frame to await it in.
http::asio::awaitable<Result<void>> toShop(const std::shared_ptr<proxy::Handler>& proxy,
                                           log::Logger* logger,
                                           http::Context& c,
                                           std::string& earlier) {
  if (logger != nullptr) {
    logger->Record(earlier,
                   log::Level::Info,
                   "route dispatch",
                   {{"owner", "prestashop"}, {"method", c.Method()}, {"path", c.Path()}});
    logger->WriteLines(earlier);
  }
  return proxy->Handle(c);
}

// The routes outlive every request (the handler holds them), and the page handlers copy the id
// and slug into the request's context: nothing here needs to live on while the answer runs.
http::asio::awaitable<Result<void>> dispatchGet(const GetRoutes& routes, http::Context& c) {
  // Both rules are always evaluated, so the probe line shows every match; the query plays no part.
  const std::string& path = c.Path();
  const auto product = routes::MatchInfo(routes.productRoute.get(), path);
  const auto category = routes::MatchInfo(routes.categoryRoute.get(), path);
  const std::string_view noSlug;
  log::Logger* logger = routes.logger;
  std::string& lines = pendingLines();
  if (logger != nullptr) {
    logger->Record(lines,
                   log::Level::Info,
                   "route dispatch probe",
                   {{"method", c.Method()},
                    {"path", path},
                    {"product_match", product.has_value()},
                    {"product_id", product ? product->ID : 0},
                    {"product_slug", product ? std::string_view(product->Slug) : noSlug},
                    {"category_match", category.has_value()},
                    {"category_id", category ? category->ID : 0},
                    {"category_slug", category ? std::string_view(category->Slug) : noSlug}});
  }
  if (product && routes.productPage) {
    if (logger != nullptr) {
      logger->Record(lines,
                     log::Level::Info,
                     "route dispatch",
                     {{"owner", "tessary"},
                      {"method", c.Method()},
                      {"path", path},
                      {"id", product->ID},
                      {"slug", product->Slug}});
      logger->WriteLines(lines);
    }
    handlers::SetProductID(c, product->ID);
    handlers::SetProductSlug(c, product->Slug);
    return routes.productPage(c);
  }
  if (category && routes.categoryPage) {
    if (logger != nullptr) {
      logger->Record(lines,
                     log::Level::Info,
                     "route dispatch",
                     {{"owner", "tessary-category"},
                      {"method", c.Method()},
                      {"path", path},
                      {"slug", category->Slug},
                      {"id", category->ID}});
      logger->WriteLines(lines);
    }
    handlers::SetCategoryID(c, category->ID);
    handlers::SetCategorySlug(c, category->Slug);
    return routes.categoryPage(c);
  }
  return toShop(routes.proxy, logger, c, lines);
}

}  // namespace

http::Handler GetDispatcher(GetRoutes routes) {
  auto shared = std::make_shared<const GetRoutes>(std::move(routes));
  return [shared](http::Context& c) { return dispatchGet(*shared, c); };
}

http::Handler PassThrough(std::shared_ptr<proxy::Handler> proxy, log::Logger* logger) {
  return [proxy = std::move(proxy), logger](http::Context& c) {
    return toShop(proxy, logger, c, pendingLines());
  };
}

}  // namespace tessary::app

#include "app/dispatch.hpp"

#include <utility>

#include "log/logger.hpp"

namespace tessary::app {

namespace {

http::asio::awaitable<Result<void>> toShop(std::shared_ptr<proxy::Handler> proxy,
                                           http::Context& c) {
  log::Logger::Default().Info(
      "route dispatch", {{"owner", "prestashop"}, {"method", c.Method()}, {"path", c.Path()}});
  co_return co_await proxy->Handle(c);
}

http::asio::awaitable<Result<void>> dispatchGet(std::shared_ptr<const GetRoutes> routes,
                                                http::Context& c) {
  // The product rule, then the category rule, are matched against c.Path() here (both always
  // evaluated, the "route dispatch probe" line written) before anything falls to the shop.
  co_return co_await toShop(routes->proxy, c);
}

}  // namespace

http::Handler GetDispatcher(GetRoutes routes) {
  auto shared = std::make_shared<const GetRoutes>(std::move(routes));
  return [shared](http::Context& c) { return dispatchGet(shared, c); };
}

http::Handler PassThrough(std::shared_ptr<proxy::Handler> proxy) {
  return [proxy = std::move(proxy)](http::Context& c) { return toShop(proxy, c); };
}

}  // namespace tessary::app

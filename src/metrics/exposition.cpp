/*
 * Renders the registry to one string and sends it as the response body under the text format's
 * content type.
 */
#include "metrics/exposition.hpp"

#include <string>

namespace tessary::metrics {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<void>> expose(const Registry* registry, http::Context& ctx) {
  // Kept in the coroutine frame, so it outlasts the wait on End.
  const std::string body = registry->Expose();
  auto& rw = ctx.Response();
  rw.Header().set(http::bhttp::field::content_type, kContentType);
  co_return co_await rw.End(body);
}

}  // namespace

http::Handler ExpositionHandler(const Registry& registry) {
  return [registry = &registry](http::Context& ctx) { return expose(registry, ctx); };
}

}  // namespace tessary::metrics

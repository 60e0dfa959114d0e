#pragma once

// Requests by handler kind and status class, with their latency: counted once per request by the
// access log (middleware::AccessLog), which sees every request and its time already. The kind is
// the request's tag (http::Context::Tag), which the handler of each route marks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/context.hpp"
#include "metrics/registry.hpp"

namespace tessary::metrics {

/// Who answered a request.
enum class Kind : std::uint8_t { Other, Product, Category, Proxy, Static, Health };
inline constexpr std::size_t kKinds = 6;

/// "other", "product", "category", "proxy", "static", "health".
[[nodiscard]] std::string_view KindName(Kind kind);

/// Marks the request as answered by a handler of `kind`; the last mark counts (a page that
/// hands its request on to the shop is the proxy's).
inline void SetKind(http::Context& ctx, Kind kind) {
  ctx.SetTag(static_cast<std::uint8_t>(kind));
}
/// The request's mark; Other when it has none (the router's own 404 and 405).
[[nodiscard]] inline Kind KindOf(const http::Context& ctx) {
  return ctx.Tag() < kKinds ? static_cast<Kind>(ctx.Tag()) : Kind::Other;
}
/// `next`, with the request marked `kind` before it runs.
[[nodiscard]] http::Handler Marked(Kind kind, http::Handler next);

/// tessary_http_requests_total{kind,code} (code: the status class, "1xx" to "5xx") and
/// tessary_http_request_duration_seconds{kind}. Every series exists from the start.
class RequestMetrics {
 public:
  /// Counts nothing.
  RequestMetrics() = default;
  explicit RequestMetrics(Registry& registry);

  void Count(Kind kind, unsigned status, std::chrono::steady_clock::duration latency) const;

 private:
  std::array<std::array<Counter, 5>, kKinds> requests_;
  std::array<Histogram, kKinds> latency_;
};

}  // namespace tessary::metrics

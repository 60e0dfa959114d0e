/*
 * Turns a request's kind, status and latency into one counter bump and one histogram observation.
 * Marked puts the kind on the context; Count is given it once the answer's status is known. The
 * constructor registers the series for each kind and class up front, so Count only has to index
 * two arrays.
 */
#include "metrics/requests.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace tessary::metrics {

namespace {

// Indexed by Kind's numeric value, so the order must follow the enum or series get the wrong
// label.
constexpr std::string_view kKindNames[kKinds] = {"other",  "product", "category",
                                                 "proxy",  "static",  "health"};
constexpr std::string_view kClasses[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

std::string_view KindName(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKinds ? kKindNames[i] : kKindNames[0];
}

http::Handler Marked(Kind kind, http::Handler next) {
  return [kind, next = std::move(next)](http::Context& ctx) {
    SetKind(ctx, kind);
    return next(ctx);
  };
}

// Takes 126 of the registry's 1024 slots: 6 × 5 counters, and 6 histograms of 14 buckets plus two.
// A second instance on the same registry throws, as its series exist already.
RequestMetrics::RequestMetrics(Registry& registry) {
  for (std::size_t k = 0; k < kKinds; ++k) {
    const std::string kind(kKindNames[k]);
    for (std::size_t c = 0; c < std::size(kClasses); ++c) {
      requests_[k][c] = registry.AddCounter("tessary_http_requests_total",
                                            "Requests answered, by handler kind and status class.",
                                            {{"kind", kind}, {"code", std::string(kClasses[c])}});
    }
    latency_[k] = registry.AddHistogram("tessary_http_request_duration_seconds",
                                        "Time from a request's handling to its answer.",
                                        kLatencyBuckets,
                                        {{"kind", kind}});
  }
}

void RequestMetrics::Count(Kind kind,
                           unsigned status,
                           std::chrono::steady_clock::duration latency) const {
  // A kind out of range counts as "other". Status 404 gives 404 / 100 - 1 = 3, the "4xx" counter.
  const auto k = static_cast<std::size_t>(kind) < kKinds ? static_cast<std::size_t>(kind) : 0;
  // A status outside 100-599 is none a client can be sent: it counts with its nearest class.
  const std::size_t c = status < 200 ? 0 : status >= 500 ? 4 : status / 100 - 1;
  requests_[k][c].Inc();
  // The bounds are in seconds: 3 ms becomes 0.003 and lands in the 0.005 bucket.
  latency_[k].Observe(std::chrono::duration<double>(latency).count());
}

}  // namespace tessary::metrics

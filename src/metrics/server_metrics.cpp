/*
 * Fills each server part's struct with live handles. Every Register starts from a default struct,
 * whose handles count nothing, replaces them with registered ones and returns it by value; copies
 * of it bump the same slots. The registry refuses a series registered twice, so each Register runs
 * once per registry, or once per pool name, and the registry must outlive the structs.
 */
#include "metrics/server_metrics.hpp"

#include <string>

namespace tessary::metrics {

ProxyMetrics ProxyMetrics::Register(Registry& r) {
  ProxyMetrics m;
  m.dials = r.AddCounter("tessary_proxy_dials_total", "New upstream connections tried.");
  m.open = r.AddGauge("tessary_proxy_upstream_connections_open",
                      "Upstream connections open, in use or idle.");
  // This and the next call add two series to one family, told apart by the code label. The help
  // text must stay identical in both, or the registry throws std::logic_error.
  m.bad_gateway = r.AddCounter("tessary_proxy_error_answers_total",
                               "Answers the proxy made itself for want of an upstream answer.",
                               {{"code", "502"}});
  m.gateway_timeout = r.AddCounter("tessary_proxy_error_answers_total",
                                   "Answers the proxy made itself for want of an upstream answer.",
                                   {{"code", "504"}});
  // The order follows UpstreamError, because Failed indexes errors by the enum's value: Timeout is
  // 1, so errors[1] must carry kind "timeout".
  const char* kinds[] = {"refused", "timeout", "reset", "other"};
  // The bound comes from the errors array, so kinds needs at least as many names; a fifth counter
  // without a fifth name would read past its end.
  for (std::size_t i = 0; i < m.errors.size(); ++i) {
    m.errors[i] = r.AddCounter("tessary_proxy_upstream_errors_total",
                               "Upstream failures that reached the client, by kind.",
                               {{"kind", kinds[i]}});
  }
  return m;
}

// Each pool adds its own series to the same four families and takes 19 slots: 16 for the histogram
// and one for each of the three counters.
PoolMetrics PoolMetrics::Register(Registry& r, std::string_view pool) {
  const Labels labels = {{"pool", std::string(pool)}};
  PoolMetrics m;
  m.wait = r.AddHistogram("tessary_db_pool_wait_seconds",
                          "Time statements waited for a connection at the open limit.",
                          kLatencyBuckets,
                          labels);
  m.cancelled = r.AddCounter("tessary_db_statements_cancelled_total",
                             "Statements that ended because their request was cancelled.",
                             labels);
  m.killed = r.AddCounter("tessary_db_statements_killed_total",
                          "Cancelled statements stopped on the database server with KILL.",
                          labels);
  m.errors = r.AddCounter(
      "tessary_db_errors_total", "Statements that failed, other than by cancellation.", labels);
  return m;
}

// These counters have no labels, so each family holds a single series and a second call on the
// same registry throws.
SessionMetrics SessionMetrics::Register(Registry& r) {
  SessionMetrics m;
  m.bootstraps = r.AddCounter("tessary_session_bootstraps_total",
                              "Anonymous visitor sessions made or completed.");
  m.bootstrap_failures = r.AddCounter("tessary_session_bootstrap_failures_total",
                                      "Anonymous visitor sessions that could not be made.");
  m.robots_skipped = r.AddCounter("tessary_session_robots_skipped_total",
                                  "Robots that were given no anonymous session.");
  m.decode_failures = r.AddCounter("tessary_session_cookie_decode_failures_total",
                                   "Visitor cookies that could not be decoded.");
  return m;
}

// The registry demands the "_total" ending on counter names, so a renamed counter must keep it or
// start-up fails with std::logic_error.
NavCacheMetrics NavCacheMetrics::Register(Registry& r) {
  NavCacheMetrics m;
  m.hits = r.AddCounter("tessary_nav_cache_hits_total",
                        "Navigation lookups answered from memory.");
  m.misses = r.AddCounter("tessary_nav_cache_misses_total",
                          "Navigation lookups that waited for the database.");
  m.fills = r.AddCounter("tessary_nav_cache_fills_total",
                         "Queries run to fill the navigation cache.");
  return m;
}

}  // namespace tessary::metrics

#pragma once

// The server's own counts, one small struct of handles per part that counts them: each part
// holds its struct by value (default handles count nothing, so a part built without metrics,
// as in most tests, needs no registry) and bumps the handles where things happen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/registry.hpp"

namespace tessary::metrics {

/// Why the proxy gave up on the upstream.
enum class UpstreamError : std::uint8_t {
  Refused,  ///< the connection was refused
  Timeout,  ///< connecting took longer than the connect timeout
  Reset,    ///< the upstream reset or closed the connection before its answer was whole
  Other,    ///< anything else: name lookup, TLS, a malformed answer
};

/// The reverse proxy's: tessary_proxy_*.
struct ProxyMetrics {
  Counter dials;        ///< new upstream connections tried
  Gauge open;           ///< upstream connections open (in use and idle)
  Counter bad_gateway;      ///< 502 answers the proxy made itself, for want of an upstream answer
  Counter gateway_timeout;  ///< 504 answers: no answer head within the read timeout
  /// Upstream failures that reached the client (a 502 or a cut body), by kind; a kept-alive
  /// connection found closed and retried on a new one is not counted.
  std::array<Counter, 4> errors;

  void Failed(UpstreamError kind) const { errors[static_cast<std::size_t>(kind)].Inc(); }
  [[nodiscard]] static ProxyMetrics Register(Registry& registry);
};

/// One database pool's: tessary_db_*{pool="NAME"}.
struct PoolMetrics {
  /// Time statements waited for a connection at the open limit; its count is the waits.
  Histogram wait;
  Counter cancelled;  ///< statements that ended because their request was cancelled
  Counter killed;     ///< of those, statements stopped on the server with KILL
  Counter errors;     ///< statements that failed otherwise
  [[nodiscard]] static PoolMetrics Register(Registry& registry, std::string_view pool);
};

/// The session middleware's: tessary_session_*.
struct SessionMetrics {
  Counter bootstraps;          ///< anonymous sessions made or completed for a visitor
  Counter bootstrap_failures;  ///< of those, the ones that failed
  Counter robots_skipped;      ///< robots that would have had one, and got none
  Counter decode_failures;     ///< visitor cookies that could not be decoded
  [[nodiscard]] static SessionMetrics Register(Registry& registry);
};

/// The navigation cache's: tessary_nav_cache_*.
struct NavCacheMetrics {
  Counter hits;    ///< lookups answered from memory
  Counter misses;  ///< lookups that waited for the database
  Counter fills;   ///< queries run to fill an entry
  [[nodiscard]] static NavCacheMetrics Register(Registry& registry);
};

}  // namespace tessary::metrics

#pragma once

// Reverse proxy to the shop: every request the server does not answer itself is forwarded to one
// upstream URL over a pool of kept-alive connections, and the answer streams back unchanged.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/context.hpp"
#include "log/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "proxy/rewrite.hpp"

namespace tessary::proxy {

namespace asio = boost::asio;

class Pool;

/// Pool and transfer settings; the defaults suit the shop behind us.
struct Options {
  /// Limit for resolving, connecting and (for https) the TLS handshake of a new connection
  /// (PROXY_CONNECT_TIMEOUT): 502 when it passes.
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(5);
  /// Longest wait for the upstream once the request is sent (PROXY_READ_TIMEOUT): for the
  /// answer's head, which is 504 when it passes, and between two reads of its body, which cuts
  /// the answer.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);
  /// Idle connections kept for reuse; the rest are closed when released.
  std::size_t maxIdle = 256;
  /// An idle connection older than this is closed instead of reused.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  /// Largest upstream response header (shop cookies make them big).
  std::size_t headerLimit = 1024 * 1024;
  /// An idle connection older than this is checked for a close by the upstream (one peek at the
  /// socket) before it is reused; a younger one is reused as it is, and the rare one the upstream
  /// dropped meanwhile is retried on a fresh connection. Requests that cannot be sent again (not
  /// idempotent) always get a checked connection.
  std::chrono::steady_clock::duration peekAfter = std::chrono::seconds(1);
  /// The Host sent upstream: the client's (the default) or the target's.
  HostHeader host = HostHeader::Client;
  /// Receives the proxy's log lines ("http: proxy error: ...", body copy failures); with none,
  /// nothing is logged.
  log::Logger* logger = nullptr;
  /// Dials, upstream connections, failures and 502 answers; the default counts nothing.
  metrics::ProxyMetrics metrics;
};

/// The proxy handler: the parsed target and the engine (connection pool, TLS context). Built once
/// at start and shared by every request; safe for concurrent use. Idle upstream connections are
/// kept per event loop (the io_context of the request's executor), so a loop reuses its own
/// without a lock; the total kept is bounded by Options::maxIdle. Destroy it before the
/// io_contexts that ran its requests (pooled sockets refer to them).
class Handler {
 public:
  Handler(Target target, Options options);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  /// Forwards the request of `c` and writes the upstream answer (or 502 with an empty body when
  /// there is none, 504 when none came within Options::readTimeout) into its response. Fails
  /// only when the client's request body turns out malformed while it is sent on: with
  /// ReadBody's HTTP error (400, or 431), for the error handler to answer. A response that fails
  /// after its status went out, or a client that goes while its body is sent on, is aborted and
  /// ErrAbortHandler is thrown, so the client sees a cut connection.
  asio::awaitable<Result<void>> Handle(http::Context& c);

  [[nodiscard]] const Target& target() const { return target_; }

  /// Upstream connections opened so far (for tests and diagnostics).
  [[nodiscard]] std::size_t ConnectionsOpened() const;
  /// Upstream connections idle in the pool now.
  [[nodiscard]] std::size_t IdleConnections() const;

 private:
  // The answer when there is none to pass on: 502 (or `status`) with an empty body, and the
  // reason logged.
  asio::awaitable<void> badGateway(http::Context& c,
                                   const std::string& reason,
                                   unsigned status = 502);

  Target target_;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

/// Parses the target URL. A text that is not a URL gives the parser's error, unwrapped; nothing
/// else is checked here (a wrong scheme shows as 502 per request).
[[nodiscard]] Result<std::shared_ptr<Handler>> New(std::string_view target, Options options = {});

}  // namespace tessary::proxy

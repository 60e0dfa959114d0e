#pragma once

// The cross-cutting request stages installed outermost first: RequestID, RealIP, AccessLog,
// Recover; and the error handler that answers errors the chain returns.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"
#include "metrics/requests.hpp"

namespace tessary::middleware {

/// Takes the request's first X-Request-Id when non-empty (unchanged), else makes one; sets it as
/// the response's X-Request-Id (replacing any value) and stores it under "X-Request-Id".
http::Handler RequestID(http::Handler next);

/// Stores the client address under "real_ip": the first X-Forwarded-For value whole when
/// non-empty, else the host of the connection's remote address (nothing when it does not split).
http::Handler RealIP(http::Handler next);

/// Logs INFO "request complete" after the rest of the chain: method, path, status, latency_ms,
/// request_id, parse_status, customer_id, cart_id, and "cut": true when the response was cut
/// (ResponseWriter::Cut). The logger must outlive the chain. With `requests`, also counts the
/// request there by its kind (metrics::KindOf) and the status the client gets: for an error the
/// chain returns, the one HTTPErrorHandler answers. `requests` must outlive the chain too.
http::Middleware AccessLog(log::Logger& logger,
                           const metrics::RequestMetrics* requests = nullptr);

/// Catches every exception from the rest of the chain: logs ERROR "panic recovered" with "error"
/// and "stack"; answers 500 {"error":"internal server error"} when nothing was committed, else
/// closes the connection without completing the response. http::ErrAbortHandler (a response
/// given up on purpose) is one INFO "response aborted" line with method, path and client_gone,
/// no stack, and the connection closed. Returns no error in these cases.
http::Middleware Recover(log::Logger& logger);

/// The error handler: nothing when the response is committed; otherwise logs ERROR "request
/// failed" with "status" and "error" and answers the status with {"error": message}.
http::ErrorHandler HTTPErrorHandler(log::Logger& logger);

/// 32 lowercase hex digits from a secure random stream of the calling thread (seeded once from
/// the system's random source); "req-<unix nanoseconds>" when the source fails.
[[nodiscard]] std::string newRequestID();
/// Room for a request id; writeRequestID writes a new one there and gives it back.
using RequestIDText = std::array<char, 32>;
[[nodiscard]] std::string_view writeRequestID(RequestIDText& out);

/// The number as a log value, or null when absent.
[[nodiscard]] log::Value int64Value(std::optional<std::int64_t> v);

}  // namespace tessary::middleware

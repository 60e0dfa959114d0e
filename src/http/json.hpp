#pragma once

// The framework's answer helpers: JSON bodies, redirects and the JSON error body.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "http/context.hpp"

namespace tessary::http {

/// Encodes `value` as compact JSON, or indented by two spaces when `pretty`; <, > and & inside
/// strings are written \u003c, \u003e, \u0026 and invalid UTF-8 becomes U+FFFD. No final newline.
[[nodiscard]] std::string EncodeJSON(const boost::json::value& value, bool pretty);

/// Answers `status` with `value` as JSON followed by "\n"; Content-Type is "application/json"
/// unless the handler set one. Indented when the query has a "pretty" parameter.
[[nodiscard]] asio::awaitable<Result<void>> JSON(Context& ctx,
                                                 unsigned status,
                                                 const boost::json::value& value);

/// A fixed JSON answer (a health check's), encoded once in both forms, each with its "\n".
struct EncodedJSON {
  explicit EncodedJSON(const boost::json::value& value)
      : compact(EncodeJSON(value, false) + '\n'), pretty(EncodeJSON(value, true) + '\n') {}
  std::string compact;
  std::string pretty;
};

/// JSON with a body encoded beforehand; the same answer as JSON(ctx, status, value).
[[nodiscard]] asio::awaitable<Result<void>> JSON(Context& ctx,
                                                 unsigned status,
                                                 const EncodedJSON& body);

/// Answers a redirect to `location`. Only statuses 300 to 308 are accepted; others give the error
/// "invalid redirect status code" and write nothing.
[[nodiscard]] asio::awaitable<Result<void>> Redirect(Context& ctx,
                                                     unsigned status,
                                                     std::string_view location);

/// Status and message the error body of `error` carries: the HTTP error found in its chain with
/// its text message, else 500 "internal server error" (also for an HTTP error without a text).
struct ErrorAnswer {
  unsigned status;
  std::string message;
};
[[nodiscard]] ErrorAnswer ErrorAnswerFor(const Error& error);

/// Writes {"error": message} with `status` (the framework's JSON rules).
[[nodiscard]] asio::awaitable<Result<void>> WriteErrorBody(Context& ctx,
                                                           unsigned status,
                                                           std::string_view message);

}  // namespace tessary::http

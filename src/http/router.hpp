#pragma once

// The route table and the request cycle around it: route lookup, the middleware chain (which also
// wraps the framework's own 404 and 405 handlers) and the error handler for errors the chain
// returns.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/context.hpp"

namespace tessary::http {

/// Turns an error returned by the chain into the response; runs after every middleware returned.
using ErrorHandler = std::function<asio::awaitable<void>(const Error& error, Context& ctx)>;

/// Routes by method and path. Precedence for a request: an exact path, then the longest matching
/// prefix route, then the catch-all "/*"; a route is taken only when it has a handler for the
/// method, otherwise the search goes on. When routes match the path but none has the method the
/// answer is HTTP error 405 "Method Not Allowed" with "Allow" listing their methods; when nothing
/// matches, 404 "Not Found". Lookup uses the escaped path.
///
/// Build the table once at start (Add*, Use, SetErrorHandler), then call Handler(); the router
/// must outlive the handler it gives. Read-only afterwards, so safe for concurrent requests.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// A route for exactly `path` ("/healthz"). `method` is the method text ("GET", "PROPFIND").
  void Add(std::string_view method, std::string_view path, Handler handler);
  /// A route for every path that begins with `prefix` ("/dist" takes "/dist", "/dist/a.css" and
  /// "/distributors").
  void AddPrefix(std::string_view method, std::string_view prefix, Handler handler);
  /// The catch-all "/*" of `method`.
  void AddCatchAll(std::string_view method, Handler handler);
  /// Appends a middleware; the first added is the outermost.
  void Use(Middleware middleware);
  /// Replaces the default error handler (which answers like the framework's JSON error body
  /// without logging).
  void SetErrorHandler(ErrorHandler handler);

  /// The server's handler for the whole table. Builds the middleware chains on first call; the
  /// table must not change afterwards.
  [[nodiscard]] http::Handler Handler();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The fixed method order used for "Allow" and the pass-through registration. No CONNECT: the
/// server refuses it before any route (501).
inline constexpr std::string_view kPassThroughMethods[] = {
    "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE"};

}  // namespace tessary::http

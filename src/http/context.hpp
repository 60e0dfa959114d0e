#pragma once

// The framework contract every handler and middleware is written against: the request context,
// the response writer, handlers and middleware. The server (server.hpp) implements Context and
// ResponseWriter for each request it reads.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "common/error.hpp"
#include "http/fields.hpp"
#include "http/values.hpp"

namespace tessary::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

/// The response of one request. Status and headers may change until the response is committed;
/// after that the body streams. Owned by the server; valid for the whole request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// Status, reason and header fields. Change them only before `Committed()`.
  virtual ResponseHeader& Header() = 0;
  /// The status set so far: 200 until a handler sets another.
  [[nodiscard]] virtual unsigned Status() const = 0;
  virtual void SetStatus(unsigned status) = 0;
  /// True once the status line and headers were handed to the connection.
  [[nodiscard]] virtual bool Committed() const = 0;

  /// Commits status and headers. Framing: a Content-Length set in Header() is honoured; otherwise
  /// the body is chunked (HTTP/1.1) or ends with the connection (HTTP/1.0). HEAD, 1xx, 204 and 304
  /// answers carry no body: bytes written to them are discarded.
  virtual asio::awaitable<Result<void>> WriteHeader() = 0;
  /// Appends body bytes, committing first when needed. Bytes may be buffered until Flush(),
  /// Finish() or the buffer fills.
  virtual asio::awaitable<Result<void>> Write(std::string_view data) = 0;
  /// Sends everything buffered to the client now.
  virtual asio::awaitable<Result<void>> Flush() = 0;
  /// Completes the message (commits first when needed), with `trailers` after a chunked body.
  /// The server calls it after the handler when the handler did not.
  virtual asio::awaitable<Result<void>> Finish(const bhttp::fields* trailers = nullptr) = 0;
  /// Write(data) then Finish(): for a body that is at hand whole, which then goes out with its
  /// length in one send.
  virtual asio::awaitable<Result<void>> End(std::string_view data) {
    if (auto r = co_await Write(data); !r)
      co_return r;
    co_return co_await Finish();
  }
  /// Gives the response up: nothing more is written and the connection is closed without
  /// completing the message, so the client cannot take a cut-off body for a complete one.
  virtual void Abort() = 0;
  /// True once the response was given up (Abort) or broke off (a failed write): the client has
  /// no complete answer.
  [[nodiscard]] virtual bool Cut() const { return false; }
};

/// One request as it runs through the middleware chain and its handler. Owned by the server;
/// used by one coroutine at a time; valid until the handler's coroutine returns.
///
/// Cancellation: the request's coroutine runs with an Asio cancellation slot that is emitted
/// (terminal) when the client goes away or the shutdown deadline passes; every operation awaited
/// in it then completes with asio::error::operation_aborted. `Cancelled()` reports it.
class Context {
 public:
  virtual ~Context() = default;

  [[nodiscard]] virtual const RequestHeader& Request() const = 0;
  /// The method as received ("GET", "PROPFIND").
  [[nodiscard]] virtual std::string_view Method() const = 0;
  /// The request-target as received.
  [[nodiscard]] virtual std::string_view Target() const = 0;
  /// The path of the target as received (still escaped), without the query.
  [[nodiscard]] virtual std::string_view EscapedPath() const = 0;
  /// The percent-decoded path.
  [[nodiscard]] virtual const std::string& Path() const = 0;
  /// The query without "?"; empty when there is none.
  [[nodiscard]] virtual std::string_view RawQuery() const = 0;
  /// True when the query has a parameter `name` (any value, possibly empty).
  [[nodiscard]] virtual bool HasQueryParam(std::string_view name) const = 0;
  /// The connection's remote address as "ip:port" ("[v6]:port").
  [[nodiscard]] virtual std::string_view RemoteAddr() const = 0;
  /// True when the client's connection to this server uses TLS.
  [[nodiscard]] virtual bool IsTLS() const = 0;

  /// True when the request declares a body (a non-zero Content-Length or a chunked body).
  [[nodiscard]] virtual bool HasBody() const = 0;
  /// Reads the next piece of the request body as it arrives into `buffer`; 0 at its end.
  virtual asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer buffer) = 0;
  /// Trailer fields of a chunked request body, complete once ReadBody returned 0.
  [[nodiscard]] virtual const Fields& RequestTrailers() const = 0;

  /// The per-request value map ("X-Request-Id", "real_ip", "prestashop_session", ...): see
  /// Values.
  virtual void Set(std::string_view key, Value value) = 0;
  virtual void SetText(std::string_view key, std::string_view text) = 0;
  /// The stored value, or nullptr.
  [[nodiscard]] virtual const Value* Get(std::string_view key) const = 0;

  [[nodiscard]] virtual ResponseWriter& Response() = 0;

  [[nodiscard]] virtual bool Cancelled() const = 0;
  /// Whether the cancellation came from the client going away, rather than from the server
  /// (its shutdown deadline).
  [[nodiscard]] virtual bool ClientGone() const { return Cancelled(); }
  [[nodiscard]] virtual asio::any_io_executor Executor() const = 0;

  /// Takes the client connection over, for a protocol upgrade after a 101 answer: the stream and
  /// the bytes already read from it beyond this request. The server stops reading from and
  /// watching the connection, and closes it once the handler returns.
  virtual std::pair<beast::tcp_stream*, beast::flat_buffer*> Hijack() = 0;

  /// A small number a handler leaves for the stages around it (the metrics' handler kind): 0
  /// at the start of every request. Unlike a value of the map, it costs no lookup.
  [[nodiscard]] std::uint8_t Tag() const { return tag_; }
  void SetTag(std::uint8_t tag) { tag_ = tag; }

 protected:
  std::uint8_t tag_ = 0;  // an implementation serving several requests clears it for each
};

/// Thrown by a handler that has given up a response already under way (after
/// ResponseWriter::Abort()): the recovery middleware logs it and the connection is closed without
/// completing the response.
class ErrAbortHandler : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "response aborted"; }
};

/// A stage of the request: a route handler, or a middleware's wrapper around the next stage.
/// Lambdas that are coroutines must not capture (the captures die before the coroutine resumes):
/// capture in a plain lambda that calls a coroutine function taking its state by value.
using Handler = std::function<asio::awaitable<Result<void>>(Context&)>;
/// Takes the next stage and gives the stage that wraps it.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace tessary::http

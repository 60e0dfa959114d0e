#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {

/// A failure value. Errors travel up the call chain as values (`Result<T>`); each layer that adds
/// context wraps the inner error behind a short prefix, so the innermost message ends the text
/// ("load config: open .env: permission denied"). Kind markers (HTTP status, not-found) survive
/// wrapping and are found at any depth. Immutable and cheap to copy (the chain is shared).
class Error {
 public:
  explicit Error(std::string message) : rep_(std::make_shared<Rep>()) {
    rep_->message = std::move(message);
  }
  /// The distinguished record-not-found error that every data lookup returns for a missing row.
  [[nodiscard]] static Error NotFound(std::string message = "record not found");
  /// An error that says a service the answer needs (the database) cannot be reached, is too busy
  /// or too slow right now: worth trying again later, unlike a fault of the request or the code.
  [[nodiscard]] static Error Unavailable(std::string message);
  /// An HTTP error: answered by the error handler with `status` and {"error": message}. `message`
  /// absent stands for a message that is not a text (answered as "internal server error").
  /// Its text is "code=%d, message=%v" (", internal=%v" with an inner error).
  [[nodiscard]] static Error HTTP(int status,
                                  std::optional<std::string> message,
                                  std::optional<Error> internal = std::nullopt);
  /// "prefix: <this error's text>", keeping this error (and its kind markers) as the inner one.
  [[nodiscard]] Error Wrap(std::string_view prefix) const;
  /// The full text, inner messages included.
  [[nodiscard]] const std::string& Message() const noexcept { return rep().message; }
  [[nodiscard]] const Error* Inner() const noexcept { return rep().inner.get(); }
  /// True when this error or any error it wraps is the not-found error.
  [[nodiscard]] bool IsNotFound() const noexcept;
  /// True when this error or any error it wraps is an Unavailable one.
  [[nodiscard]] bool IsUnavailable() const noexcept;
  /// The HTTP error found first walking from this error inwards, if any.
  [[nodiscard]] const Error* FindHTTP() const noexcept;
  [[nodiscard]] bool IsHTTP() const noexcept { return rep().http_status.has_value(); }
  /// Status and message of this error when it is itself an HTTP error.
  [[nodiscard]] int HTTPStatus() const noexcept { return rep().http_status.value_or(0); }
  [[nodiscard]] const std::optional<std::string>& HTTPMessage() const noexcept {
    return rep().http_message;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> inner;
    bool not_found = false;
    bool unavailable = false;
    std::optional<int> http_status;
    std::optional<std::string> http_message;
  };
  // What a moved-from error reads.
  static const Rep& empty() noexcept;
  const Rep& rep() const noexcept { return rep_ ? *rep_ : empty(); }

  // One pointer: a Result of any type stays small, and so does every coroutine frame that
  // awaits one. Set up by the constructors and never changed after, so copies share it.
  std::shared_ptr<Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return Fail("bad cookie version");`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace tessary

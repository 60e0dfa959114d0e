#pragma once

// The HTML writer every page component writes through: escaping of dynamic text, sanitising of
// URL attributes, raw markup only where a component asks for it, over one fixed output buffer.

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tessary::http {
class Context;
}

namespace tessary::render {

/// The inert URL that replaces a URL attribute with a scheme outside the allowed list.
inline constexpr std::string_view kInertURL = "about:invalid#unsafe-url";

/// `value` when it has no scheme or one of http, https, mailto, tel, ftp, ftps (any case);
/// kInertURL otherwise. The scheme is the text before the first ":" when it holds no "/".
[[nodiscard]] std::string_view SanitizeURL(std::string_view value) noexcept;

/// Appends `text` with & < > ' " replaced by &amp; &lt; &gt; &#39; &#34;, nothing else changed.
void AppendEscaped(std::string& out, std::string_view text);

/// The text "%.2f" gives for `value`: fixed, two decimals, a point, no grouping.
[[nodiscard]] std::string FormatPrice(double value);

/// One piece of output. A string literal converts to raw markup; every other text must say how it
/// is written (Text, URL, Raw), so that nothing dynamic is written unescaped by accident.
struct Piece {
  enum class Kind : std::uint8_t { Raw, Text, URL, Int, Price };
  Kind kind = Kind::Raw;
  // Text pieces use `text`, Int `integer`, Price `number`.
  union {
    std::string_view text{};
    std::int64_t integer;
    double number;
  };

  constexpr Piece() noexcept {}
  template <std::size_t N>
  constexpr Piece(const char (&literal)[N]) noexcept  // NOLINT: literals are markup
      : kind(Kind::Raw), text(literal, N - 1) {}
  constexpr Piece(Kind k, std::string_view t) noexcept : kind(k), text(t) {}
};

/// Dynamic text or attribute value, escaped.
[[nodiscard]] constexpr Piece Text(std::string_view text) noexcept {
  return {Piece::Kind::Text, text};
}
/// A URL attribute value (href, action): sanitised, then escaped.
[[nodiscard]] constexpr Piece URL(std::string_view url) noexcept {
  return {Piece::Kind::URL, url};
}
/// Trusted markup or one of the components' own constant texts, written as it is.
[[nodiscard]] constexpr Piece Raw(std::string_view markup) noexcept {
  return {Piece::Kind::Raw, markup};
}
/// An integer in decimal ("%d").
[[nodiscard]] constexpr Piece Int(std::int64_t value) noexcept {
  Piece p;
  p.kind = Piece::Kind::Int;
  p.integer = value;
  return p;
}
/// A price with "%.2f".
[[nodiscard]] constexpr Piece Price(double value) noexcept {
  Piece p;
  p.kind = Piece::Kind::Price;
  p.number = value;
  return p;
}

/// The writer of one page render over a fixed buffer. Components call `Put` (always awaited) and
/// `Enter`; the engine drains the buffer whenever a Put suspends.
///
/// After a failure (the request's cancellation seen by Enter) every later Put writes nothing, so
/// the page ends at the point reached; a failed send ends the render in the engine.
/// Belongs to one render; not thread-safe.
class Html {
 public:
  /// `cancel` may be null (never cancelled).
  Html(std::span<char> buffer, const http::Context* cancel) noexcept
      : buffer_(buffer), cancel_(cancel) {}
  Html(const Html&) = delete;
  Html& operator=(const Html&) = delete;

  template <std::size_t N>
  class PutAwaiter {
   public:
    template <typename... P>
    explicit PutAwaiter(Html& w, const P&... pieces) noexcept : w_(w), pieces_{Piece(pieces)...} {}
    bool await_ready() noexcept { return w_.write(pieces_.data(), N); }
    void await_suspend(std::coroutine_handle<> h) noexcept { w_.suspended_ = h; }
    void await_resume() const noexcept {}

   private:
    Html& w_;
    std::array<Piece, N> pieces_;
  };

  /// Writes the pieces in order. Suspends (to the engine) only when the buffer fills.
  template <typename... P>
  [[nodiscard]] PutAwaiter<sizeof...(P)> Put(const P&... pieces) noexcept {
    return PutAwaiter<sizeof...(P)>(*this, pieces...);
  }

  /// The start of a component that may be cut short by the request's cancellation: false (and the
  /// page's failure set) when the request is cancelled or the page has already failed.
  [[nodiscard]] bool Enter();
  /// False once the page has failed.
  [[nodiscard]] bool Ok() const noexcept { return !failure_.has_value(); }

  // For the engine.
  [[nodiscard]] std::string_view Filled() const noexcept { return {buffer_.data(), used_}; }
  void Clear() noexcept { used_ = 0; }
  /// Writes what the suspended Put still holds into the (drained) buffer; true when all of it fit.
  [[nodiscard]] bool ContinuePending() noexcept;
  /// The component suspended on a full buffer.
  [[nodiscard]] std::coroutine_handle<> TakeSuspended() noexcept {
    auto h = suspended_;
    suspended_ = {};
    return h;
  }
  [[nodiscard]] const std::optional<Error>& Failure() const noexcept { return failure_; }

 private:
  // Writes pieces[0..n) from where pending_ says; false (with pending_ set) when the buffer fills.
  bool write(const Piece* pieces, std::size_t n) noexcept;
  // Appends as much of `text` (escaped when asked) as fits; the number of source bytes taken.
  std::size_t append(std::string_view text, bool escape) noexcept;

  std::span<char> buffer_;
  std::size_t used_ = 0;
  const http::Context* cancel_;
  std::optional<Error> failure_;
  std::coroutine_handle<> suspended_;
  // The Put that filled the buffer: its pieces, the piece reached and the bytes of it written.
  const Piece* pending_ = nullptr;
  std::size_t pending_count_ = 0;
  std::size_t pending_index_ = 0;
  std::size_t pending_offset_ = 0;
  // A formatted number being written (the piece's own text for Int/Price).
  std::array<char, 400> number_{};
  std::size_t number_size_ = 0;
};

}  // namespace tessary::render

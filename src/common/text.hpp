#pragma once

// The text primitives every layer needs: UTF-8 decoding, white space, ASCII case, quoting for
// messages and JSON, decimal and hexadecimal numbers, host:port. One copy, tested once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

/// One code point decoded from UTF-8; `len` is 0 when the bytes are not a valid sequence
/// (overlong forms, surrogates and values past U+10FFFF included).
struct Rune {
  char32_t value = 0;
  std::size_t len = 0;
};

/// The code point whose encoding starts at s[i] (i < s.size()).
[[nodiscard]] Rune DecodeRune(std::string_view s, std::size_t i) noexcept;
/// Appends the UTF-8 encoding of `r`; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, char32_t r);

/// Unicode white space as Go's unicode.IsSpace sees it.
[[nodiscard]] bool IsSpaceRune(char32_t r) noexcept;
/// " \t\n\v\f\r".
[[nodiscard]] constexpr bool IsASCIISpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace detail {
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = t[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

/// An HTTP tchar: a byte of a token (a method, a field or cookie name, a list element), visible
/// ASCII but the delimiters "(),/:;<=>?@[\]{} and DQUOTE.
[[nodiscard]] constexpr bool IsTokenChar(char c) noexcept {
  return detail::kTokenChars[static_cast<unsigned char>(c)];
}

/// Without leading and trailing ASCII white space.
[[nodiscard]] std::string_view TrimASCIISpace(std::string_view s) noexcept;
/// Without leading and trailing Unicode white space; invalid UTF-8 stops the trimming.
[[nodiscard]] std::string_view TrimSpace(std::string_view s) noexcept;
/// Without leading and trailing HTTP optional white space (SP and HTAB only).
[[nodiscard]] std::string_view TrimOWS(std::string_view s) noexcept;
/// Without leading and trailing runs of `c`.
[[nodiscard]] std::string_view TrimChar(std::string_view s, char c) noexcept;

[[nodiscard]] constexpr char ToLowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ToUpperASCII(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
[[nodiscard]] std::string ToLowerASCII(std::string_view s);
[[nodiscard]] std::string ToUpperASCII(std::string_view s);
/// Equal when ASCII letters are compared without case; other bytes must match exactly.
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

/// A double-quoted literal in Go's %q form: printable UTF-8 kept, \" \\ \a \b \f \n \r \t \v,
/// other control characters as \xHH, C1 controls as \u00HH, invalid bytes as \xHH.
[[nodiscard]] std::string Quote(std::string_view s);

/// Appends `s` as a JSON string with its quotes, as Go's encoding/json writes it: < > & as
/// \u003c \u003e \u0026, control characters escaped, invalid UTF-8 bytes as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

/// The room WriteJSONString needs for a text of `size` bytes: six bytes for each (\u00XX), the
/// quotes, and sixteen bytes of slack that it may overwrite past its end.
[[nodiscard]] constexpr std::size_t JSONStringBound(std::size_t size) noexcept {
  return size * 6 + 2 + 16;
}

/// True when a JSON string holds every byte of `s` as it is: printable ASCII (and DEL) but '"',
/// '\\', '<', '>' and '&'.
[[nodiscard]] constexpr bool IsPlainJSON(std::string_view s) noexcept {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}

/// Writes `s`, for which IsPlainJSON holds, as a JSON string (quotes around it as it is) at
/// `out`, which has room for JSONStringBound bytes; returns the end of what it wrote.
char* WritePlainJSONString(char* out, std::string_view s) noexcept;

/// Writes what AppendJSONString appends at `out`, which has room for JSONStringBound bytes
/// (the bytes past the returned end may be overwritten); returns the end of what it wrote.
char* WriteJSONString(char* out, std::string_view s) noexcept;

/// A text of ASCII digits only as a number; nullopt for an empty text, any other character, or a
/// value past the range.
[[nodiscard]] std::optional<std::uint64_t> ParseUint64(std::string_view s) noexcept;
[[nodiscard]] std::optional<std::int64_t> ParseNonNegativeInt64(std::string_view s) noexcept;
/// An optional "+" or "-" and then ASCII digits only, in range; nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> ParseInt64(std::string_view s) noexcept;
/// The same as an id: 0 (no id) for anything ParseNonNegativeInt64 refuses.
[[nodiscard]] inline std::int64_t ParseInt64OrZero(std::string_view s) noexcept {
  return ParseNonNegativeInt64(s).value_or(0);
}

/// Copies `s` to `out` and returns the end of the copy. An empty view may have no data at all,
/// which memcpy must not be given: it copies nothing.
inline char* CopyTo(char* out, std::string_view s) noexcept {
  if (!s.empty())
    std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

/// Lowercase hexadecimal of every byte.
[[nodiscard]] std::string EncodeHex(std::string_view bytes);
/// Writes EncodeHex(bytes) at `out`, which has room for twice as many bytes; returns its end.
char* WriteHex(char* out, std::string_view bytes) noexcept;
/// The bytes of an even-length text of hexadecimal digits (either case); nullopt otherwise.
[[nodiscard]] std::optional<std::string> DecodeHex(std::string_view hex);

/// "host:port" or "[v6]:port" split as Go's net.SplitHostPort does; nullopt when `addr` has no
/// port or the host holds a colon outside brackets.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
[[nodiscard]] std::optional<HostPort> SplitHostPort(std::string_view addr) noexcept;

}  // namespace tessary::text

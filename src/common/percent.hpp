#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessary {

/// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// Writes `c` as "%XX" with uppercase digits, the form URL normalisation compares against, at
/// `out`; returns the end (three bytes on).
inline char* WritePercentEscape(char* out, unsigned char c) noexcept {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  out[0] = '%';
  out[1] = kUpperHex[c >> 4];
  out[2] = kUpperHex[c & 0x0F];
  return out + 3;
}

/// Appends `c` as WritePercentEscape writes it.
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  char escape[3];
  WritePercentEscape(escape, c);
  out.append(escape, sizeof escape);
}

/// Decodes "%XX" escapes (nothing else: "+" stays "+"). On a "%" not followed by two hexadecimal
/// digits, the error is that "%"'s offset in `in`.
[[nodiscard]] std::expected<std::string, std::size_t> PercentDecode(std::string_view in);

}  // namespace tessary

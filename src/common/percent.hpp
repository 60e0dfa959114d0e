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

/// Appends `c` as "%XX" with uppercase digits, the form URL normalisation compares against.
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0F]);
}

/// Decodes "%XX" escapes (nothing else: "+" stays "+"). On a "%" not followed by two hexadecimal
/// digits, the error is that "%"'s offset in `in`.
[[nodiscard]] std::expected<std::string, std::size_t> PercentDecode(std::string_view in);

}  // namespace tessary

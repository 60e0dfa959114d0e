/*
 * Undoes percent escapes in one pass from left to right, giving up at the first malformed one.
 */
#include "common/percent.hpp"

namespace tessary {

std::expected<std::string, std::size_t> PercentDecode(std::string_view in) {
  if (in.find('%') == std::string_view::npos)
    return std::string(in);  // most paths: nothing to decode
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Digits past the end count as -1, so a final "%4" is an error too.
    const int hi = i + 1 < in.size() ? HexDigitValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return std::unexpected(i);
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Decoded bytes are not scanned again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

}  // namespace tessary

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/percent.hpp"

namespace tessary::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::string_view prefix, unsigned v) {
  out.append(prefix);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

// Bytes that a JSON string holds as they are (no escape): ASCII but controls, quotes,
// backslashes and < > &. Bytes from 0x80 need a look at their UTF-8 sequence.
[[maybe_unused]] constexpr std::array<bool, 256> kPlainJSON = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'})
    t[static_cast<std::size_t>(c)] = false;
  return t;
}();

// Writes the escape of the byte at `p` that is not plain (a control, '"', '\\', < > &, or the
// start of a UTF-8 sequence, valid or not) and moves `p` and `out` past it.
void writeJSONEscape(char*& out, const char*& p, std::string_view s) noexcept {
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x80) {
    const std::size_t len = DecodeRune(s, static_cast<std::size_t>(p - s.data())).len;
    if (len != 0) {
      for (std::size_t i = 0; i < len; ++i)
        out[i] = p[i];
      out += len;
      p += len;
      return;
    }
  }
  const auto two = [&out](char a, char b) {
    out[0] = a;
    out[1] = b;
    out += 2;
  };
  switch (c) {
    case '"':
      two('\\', '"');
      break;
    case '\\':
      two('\\', '\\');
      break;
    case '\n':
      two('\\', 'n');
      break;
    case '\r':
      two('\\', 'r');
      break;
    case '\t':
      two('\\', 't');
      break;
    default:
      if (c >= 0x80) {
        std::memcpy(out, "\xEF\xBF\xBD", 3);  // not UTF-8: U+FFFD
        out += 3;
      } else {
        // <, >, & and the other control characters
        std::memcpy(out, "\\u00", 4);
        out[4] = kHex[(c >> 4) & 0xF];
        out[5] = kHex[c & 0xF];
        out += 6;
      }
  }
  ++p;
}

#if defined(__SSE2__)

template <typename T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first n bytes from `p` (n < 16) in the low lanes, read with at most four loads that stay
// inside them; the lanes from n on hold anything.
__m128i loadShort(const char* p, std::size_t n) noexcept {
  // Up to eight bytes in one word: the first four and the last four, the overlap shifted out.
  const auto upTo8 = [](const char* q, std::size_t m) -> std::uint64_t {
    if (m >= 4) {
      const std::uint64_t hi = load<std::uint32_t>(q + m - 4);
      return load<std::uint32_t>(q) | (hi >> (8 * (8 - m)) << 32);
    }
    if (m == 0)
      return 0;
    const auto b = [q](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(q[i])}; };
    return b(0) | b(m / 2) << 8 | b(m - 1) << 16;
  };
  if (n >= 8)
    return _mm_set_epi64x(static_cast<long long>(upTo8(p + 8, n - 8)),
                          static_cast<long long>(load<std::uint64_t>(p)));
  return _mm_set_epi64x(0, static_cast<long long>(upTo8(p, n)));
}

// One bit per byte of `v` that is not plain: a signed compare below 0x20 catches controls and
// bytes from 0x80; '"' and '&' differ in one bit, as do '<' and '>'.
unsigned notPlain(__m128i v) noexcept {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

#endif

// Length of the white-space rune that ends `s`, or 0.
std::size_t trailingSpaceLength(std::string_view s) noexcept {
  const std::size_t max = std::min<std::size_t>(4, s.size());
  for (std::size_t len = 1; len <= max; ++len) {
    const std::size_t start = s.size() - len;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      continue;  // continuation byte
    const Rune r = DecodeRune(s, start);
    return r.len == len && IsSpaceRune(r.value) ? len : 0;
  }
  return 0;
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return {b0, 1};
  std::size_t len = 0;
  char32_t min = 0;
  char32_t value = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, value = b0 & 0x07;
  } else {
    return {};
  }
  if (i + len > s.size())
    return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80)
      return {};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return {};
  return {value, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) noexcept {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimASCIISpace(std::string_view s) noexcept {
  while (!s.empty() && IsASCIISpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) noexcept {
  // Nearly every text begins and ends with a plain ASCII byte that is no space: nothing to trim.
  const auto plainEdge = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !IsASCIISpace(c);
  };
  if (!s.empty() && plainEdge(s.front()) && plainEdge(s.back()))
    return s;
  while (!s.empty()) {
    const Rune r = DecodeRune(s, 0);
    if (r.len == 0 || !IsSpaceRune(r.value))
      break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    const std::size_t len = trailingSpaceLength(s);
    if (len == 0)
      break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimOWS(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string_view TrimChar(std::string_view s, char c) noexcept {
  while (!s.empty() && s.front() == c)
    s.remove_prefix(1);
  while (!s.empty() && s.back() == c)
    s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i]))
      return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.len == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t v = r.value;
    switch (v) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (v < 0x20 || v == 0x7F) {
          appendHexByte(out, "\\x", v);
        } else if (v >= 0x80 && v <= 0x9F) {
          appendHexByte(out, "\\u00", v);
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Copies the plain bytes from `p` on to `out` and returns the first byte that is not plain, or
// `end`. Sixteen bytes at a time are looked at and stored whole, plain or not; `out` only moves
// past the plain ones, and the rest is overwritten by what follows (the room's slack takes the
// last block). The bytes after the last whole block are one more block, read without passing
// `end`, so a short text is one look and one store, whatever its length.
inline const char* copyPlain(char*& out, const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  std::size_t n = static_cast<std::size_t>(end - p);
  for (; n >= 16; n -= 16, p += 16, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (const unsigned stop = notPlain(v); stop != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctz(stop));
      out += k;
      return p + k;
    }
  }
  if (n == 0)
    return p;
  const __m128i v = loadShort(p, n);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  const auto k = static_cast<unsigned>(__builtin_ctz(notPlain(v) | 0xFFFFu << n));
  out += k;
  return p + k;
#else
  while (p < end && kPlainJSON[static_cast<unsigned char>(*p)])
    *out++ = *p++;
  return p;
#endif
}

// The rest of a JSON string from its first byte that is not plain: kept out of line, so the
// common text with nothing to escape runs through a function that saves no registers.
[[gnu::noinline]] char* writeJSONEscapes(char* out, const char* p, std::string_view s) noexcept {
  const char* const end = s.data() + s.size();
  do {
    writeJSONEscape(out, p, s);
    p = copyPlain(out, p, end);
  } while (p != end);
  *out++ = '"';
  return out;
}

}  // namespace

char* WriteJSONString(char* out, std::string_view s) noexcept {
  *out++ = '"';
  const char* const end = s.data() + s.size();
  const char* p = copyPlain(out, s.data(), end);
  if (p != end)
    return writeJSONEscapes(out, p, s);
  *out++ = '"';
  return out;
}

char* WritePlainJSONString(char* out, std::string_view s) noexcept {
  *out++ = '"';
#if defined(__SSE2__)
  // Copied in whole blocks like WriteJSONString's plain runs, with no look at the bytes.
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 16; n -= 16, p += 16, out += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (n != 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), loadShort(p, n));
    out += n;
  }
#else
  out = CopyTo(out, s);
#endif
  *out++ = '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + JSONStringBound(s.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(WriteJSONString(data + old, s) - data);
  });
}

std::optional<std::uint64_t> ParseUint64(std::string_view s) noexcept {
  if (s.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> ParseNonNegativeInt64(std::string_view s) noexcept {
  const auto v = ParseUint64(s);
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::int64_t> ParseInt64(std::string_view s) noexcept {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+'))
    s.remove_prefix(1);
  const auto v = ParseUint64(s);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!v || *v > kMax + (negative ? 1 : 0))
    return std::nullopt;
  // -(kMax + 1) is computed in unsigned arithmetic, then converted: no signed overflow.
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

char* WriteHex(char* out, std::string_view bytes) noexcept {
  for (const char b : bytes) {
    const auto v = static_cast<unsigned char>(b);
    *out++ = kHex[v >> 4];
    *out++ = kHex[v & 0xF];
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  // The size is ours, not the one given to the lambda: libstdc++ 12 passes the grown capacity
  // (30 for 16 to 29 bytes asked of an empty string).
  out.resize_and_overwrite(bytes.size() * 2, [bytes](char* data, std::size_t) {
    return static_cast<std::size_t>(WriteHex(data, bytes) - data);
  });
  return out;
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view addr) noexcept {
  if (addr.empty())
    return std::nullopt;
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos)
    return std::nullopt;
  return HostPort{host, addr.substr(colon + 1)};
}

}  // namespace tessary::text

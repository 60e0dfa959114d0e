#include "http/plain_head.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/text.hpp"

namespace tessary::http {

namespace bhttp = boost::beast::http;

namespace {

// A target byte: visible ASCII. Beast also takes bytes from 0x80 up; such targets go to it.
bool isVisible(char c) {
  return static_cast<unsigned char>(c - 0x21) < 0x5E;
}

// Ends a field value for Beast: a control byte other than HTAB (CR among them), or DEL.
bool endsValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7F;
}

// The first byte from `p` that ends a field value, or `end`.
const char* valueEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned x <= 0x1F exactly when min(x, 0x1F) == x.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x);
    const __m128i stop =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), control), _mm_cmpeq_epi8(x, del));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && !endsValue(*p))
    ++p;
  return p;
}

// A Connection or Proxy-Connection value checked and read as Beast does: a list of tokens
// apart by commas (empty elements allowed) with spaces and tabs around them.
bool readTokens(std::string_view v, ConnectionTokens& tokens) {
  bool needComma = false;
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == ',') {
      needComma = false;
      ++i;
      continue;
    }
    if (needComma || !text::IsTokenChar(c))
      return false;
    std::size_t j = i + 1;
    while (j < v.size() && text::IsTokenChar(v[j]))
      ++j;
    const std::string_view token = v.substr(i, j - i);
    if (text::EqualFoldASCII(token, "close"))
      tokens.close = true;
    else if (text::EqualFoldASCII(token, "keep-alive"))
      tokens.keep_alive = true;
    else if (text::EqualFoldASCII(token, "upgrade"))
      tokens.upgrade = true;
    needComma = true;
    i = j;
  }
  return true;
}

std::string_view span(const char* first, const char* last) {
  return {first, static_cast<std::size_t>(last - first)};
}

// A run of at least one byte that `accepts` from `p`, which `stop` must end: the run into `out`,
// and `p` past `stop`. The head ends with a blank line, so the run stops before its end.
template <class Accepts>
bool takeRun(const char*& p, Accepts accepts, char stop, std::string_view& out) {
  const char* const first = p;
  while (accepts(*p))
    ++p;
  if (p == first || *p != stop)
    return false;
  out = span(first, p++);
  return true;
}

// A Content-Length of one decimal number (Beast also takes a list of equal ones: its own). One
// of twenty digits, near the end of the range, is left to Beast as well.
bool readLength(std::string_view v, std::optional<std::uint64_t>& length) {
  if (v.size() > 19)
    return false;
  length = text::ParseUint64(v);
  return length.has_value();
}

// The field lines from `p` to the empty line that ends the head at `end`, appended to `out`.
// With `length` null a Content-Length makes the head Beast's; otherwise one Content-Length of
// plain digits is read into it, and a second one is left to Beast.
template <class Head>
bool readFields(const char* p,
                const char* const end,
                Head& out,
                ConnectionTokens& tokens,
                std::optional<std::uint64_t>* length) {
  for (;;) {
    if (*p == '\r')  // the empty line, which must be the last
      return p + 2 == end && p[1] == '\n';
    std::string_view nameText;
    if (!takeRun(p, text::IsTokenChar, ':', nameText))
      return false;
    while (*p == ' ' || *p == '\t')
      ++p;
    const char* const value = p;
    p = valueEnd(p, end);
    // A CR before the head's last four bytes: the bytes after it can be looked at.
    if (*p != '\r' || p[1] != '\n')
      return false;
    const char* valueLast = p;
    while (valueLast != value && (valueLast[-1] == ' ' || valueLast[-1] == '\t'))
      --valueLast;
    p += 2;
    // A folded line goes to Beast (which the server refuses anyway).
    if (*p == ' ' || *p == '\t')
      return false;
    const std::string_view valueText = span(value, valueLast);
    const bhttp::field id = bhttp::string_to_field(nameText);
    switch (id) {
      case bhttp::field::content_length:
        if (length == nullptr || length->has_value() || !readLength(valueText, *length))
          return false;  // a request body, a repeated length, or Beast's rules on lists
        break;
      case bhttp::field::transfer_encoding:
        return false;  // Beast's rules on framing
      case bhttp::field::connection:
      case bhttp::field::proxy_connection:
        if (!readTokens(valueText, tokens))
          return false;
        break;
      default:
        break;
    }
    out.append(id, nameText, valueText);
  }
}

// "HTTP/1.0" or "HTTP/1.1" at `p`, before `term`: the version as Beast counts it, or 0.
unsigned readVersion(const char* p, char term) {
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != term)
    return 0;
  return p[7] == '1' ? 11 : 10;
}

// The closing CR LF CR LF is what keeps the readers' loops inside the head: each of them stops
// at a CR, and the SIMD scan is bounded by the end itself.
bool endsWithBlankLine(std::string_view head) {
  return head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n";
}

}  // namespace

bool ReadPlainHead(std::string_view head, RequestHeader& out, ConnectionTokens& tokens) {
  if (!endsWithBlankLine(head))
    return false;
  const char* p = head.data();
  const char* const end = p + head.size();

  std::string_view methodText;
  std::string_view targetText;
  if (!takeRun(p, text::IsTokenChar, ' ', methodText) || !takeRun(p, isVisible, ' ', targetText))
    return false;
  // "HTTP/1.x" CR LF and the empty line at least.
  if (end - p < 12 || p[9] != '\n')
    return false;
  const unsigned version = readVersion(p, '\r');
  if (version == 0)
    return false;
  p += 10;

  tokens = {};
  out.start(bhttp::string_to_verb(methodText), methodText, targetText, version);
  return readFields(p, end, out, tokens, nullptr);
}

bool ReadPlainResponseHead(std::string_view head,
                           ResponseHeader& out,
                           ConnectionTokens& tokens,
                           std::uint64_t& length) {
  if (!endsWithBlankLine(head))
    return false;
  const char* p = head.data();
  const char* const end = p + head.size();
  // "HTTP/1.x 200 " and CR LF CR LF at least.
  if (end - p < 17)
    return false;
  const unsigned version = readVersion(p, ' ');
  if (version == 0)
    return false;
  p += 9;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(p[0]) || !digit(p[1]) || !digit(p[2]) || p[3] != ' ')
    return false;
  const unsigned status =
      static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  // Answers without a body whatever their fields say, and interim ones, are Beast's.
  if (status < 200 || status == 204 || status == 304)
    return false;
  p += 4;
  // Beast's reason: every byte up to the CR but other control bytes and DEL.
  const char* const reason = p;
  p = valueEnd(p, end);
  if (*p != '\r' || p[1] != '\n')
    return false;
  const std::string_view reasonText = span(reason, p);
  p += 2;

  tokens = {};
  out.start(status, reasonText, version);
  std::optional<std::uint64_t> found;
  if (!readFields(p, end, out, tokens, &found) || !found)
    return false;  // without a length the body runs to the end of the connection: Beast's
  length = *found;
  return true;
}

}  // namespace tessary::http

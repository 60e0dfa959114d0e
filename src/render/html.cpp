#include "render/html.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/percent.hpp"
#include "common/text.hpp"
#include "http/context.hpp"

namespace tessary::render {

namespace {

constexpr std::array<std::string_view, 6> kAllowedSchemes = {"http", "https", "mailto",
                                                             "tel",  "ftp",   "ftps"};

// The entity for a byte that must be escaped, or empty.
constexpr std::string_view entity(char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&#39;";
    case '"': return "&#34;";
    default: return {};
  }
}

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'&', '<', '>', '\'', '"'})
    t[c] = true;
  return t;
}();

constexpr bool needsEscape(char c) noexcept {
  return kNeedsEscape[static_cast<unsigned char>(c)];
}

// The first byte from `i` on that must be escaped, or the text's end. Names and descriptions are
// mostly plain, so they are looked at sixteen bytes at a time.
std::size_t plainRunEnd(std::string_view text, std::size_t i) noexcept {
#ifdef __SSE2__
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i apos = _mm_set1_epi8('\'');
  const __m128i quot = _mm_set1_epi8('"');
  for (; text.size() - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, lt)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, apos)),
                                  _mm_cmpeq_epi8(x, quot)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < text.size() && !needsEscape(text[i]))
    ++i;
  return i;
}

std::size_t formatNumber(const Piece& p, std::array<char, 400>& out) noexcept {
  // The longest "%.2f" of a double is 309 digits, sign, point and two decimals.
  const auto r = p.kind == Piece::Kind::Int
                     ? fmt::format_to_n(out.data(), out.size(), "{}", p.integer)
                     : fmt::format_to_n(out.data(), out.size(), "{:.2f}", p.number);
  return std::min(r.size, out.size());
}

}  // namespace

std::string_view SanitizeURL(std::string_view value) noexcept {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos)
    return value;
  const auto scheme = value.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos)
    return value;
  for (const auto allowed : kAllowedSchemes)
    if (text::EqualFoldASCII(scheme, allowed))
      return value;
  return kInertURL;
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = plainRunEnd(text, i);
    out.append(text.substr(i, run - i));
    if (run == text.size())
      break;
    out.append(entity(text[run]));
    i = run + 1;
  }
}

namespace {

// The character a reference at the start of `s` ("&amp;", "&#233;", "&#xE9;") stands for, and
// its length; length 0 when it is none we know (the "&" is then kept as it is).
std::pair<char32_t, std::size_t> characterReference(std::string_view s) {
  const std::size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi > 10)
    return {0, 0};
  const std::string_view name = s.substr(1, semi - 1);
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", U'&'},    {"lt", U'<'},      {"gt", U'>'},     {"quot", U'"'},
      {"apos", U'\''},  {"nbsp", 0xA0},    {"eacute", 0xE9}, {"egrave", 0xE8},
      {"agrave", 0xE0}, {"ccedil", 0xE7},  {"euro", 0x20AC}, {"rsquo", 0x2019},
      {"lsquo", 0x2018}, {"hellip", 0x2026}, {"ndash", 0x2013}, {"mdash", 0x2014},
  };
  for (const auto& [n, cp] : kNamed) {
    if (name == n)
      return {cp, semi + 1};
  }
  if (name.size() < 2 || name[0] != '#')
    return {0, 0};
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty())
    return {0, 0};
  char32_t cp = 0;
  for (const char c : digits) {
    const int v = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0 || cp > 0x10FFFF)
      return {0, 0};
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  return {cp, semi + 1};
}

// White space between the words of markup: HTML's five, not text::IsASCIISpace's vertical tab.
bool isMarkupSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A byte that ends a run of a word's text in markup: a tag, a reference, or white space.
bool endsWord(char c) noexcept {
  return c == '<' || c == '&' || isMarkupSpace(c);
}

// Tags that sit inside a line of text: dropping them must not split a word.
bool isInlineTag(std::string_view tag) {
  if (!tag.empty() && tag.front() == '/')
    tag.remove_prefix(1);
  const std::size_t end = tag.find_first_of(" \t\n\r/");
  const std::string_view name = tag.substr(0, end);
  static constexpr std::string_view kInline[] = {"a", "b", "i", "u", "s", "em", "strong", "span",
                                                 "small", "sub", "sup", "mark", "abbr", "code"};
  for (const std::string_view n : kInline) {
    if (text::EqualFoldASCII(name, n)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> MarkupToText(std::string_view markup) {
  // Two scans of the whole text: find_first_of would call memchr once for every byte.
  if (markup.find('<') == std::string_view::npos && markup.find('&') == std::string_view::npos)
    return std::nullopt;
  std::string out;
  out.reserve(markup.size());
  bool space = false;  // a space is owed before the next word
  auto word = [&](auto append) {
    if (space && !out.empty())
      out.push_back(' ');
    space = false;
    append();
  };
  for (std::size_t i = 0; i < markup.size();) {
    const char c = markup[i];
    if (c == '<') {
      const std::size_t close = markup.find('>', i);
      if (close == std::string_view::npos)
        break;  // a cut-off tag shows nothing
      if (!isInlineTag(markup.substr(i + 1, close - i - 1)))
        space = true;  // words on either side of a </p> or a <br> stay apart
      i = close + 1;
    } else if (c == '&') {
      const auto [cp, len] = characterReference(markup.substr(i));
      if (len == 0) {
        word([&] { out.push_back('&'); });
        ++i;
      } else if (cp == 0xA0 || cp == U' ') {
        space = true;
        i += len;
      } else {
        // "&#0;" names no character: shown as the replacement character, as browsers do.
        word([&] { text::AppendRune(out, cp == 0 ? char32_t{0xFFFD} : cp); });
        i += len;
      }
    } else if (isMarkupSpace(c)) {
      space = true;
      ++i;
    } else {
      // The rest of the word, up to the next tag, reference or space, goes at once.
      std::size_t end = i + 1;
      while (end < markup.size() && !endsWord(markup[end]))
        ++end;
      word([&] { out.append(markup.substr(i, end - i)); });
      i = end;
    }
  }
  return out;
}

std::string FormatPrice(double value) {
  return fmt::format("{:.2f}", value);
}

bool Html::Enter() {
  if (failure_)
    return false;
  if (cancel_ != nullptr && cancel_->Cancelled()) {
    failure_.emplace("request cancelled");
    return false;
  }
  return true;
}

std::size_t Html::append(std::string_view text, bool escape) noexcept {
  char* const out = buffer_.data();
  const std::size_t cap = buffer_.size();
  if (!escape) {
    const std::size_t n = std::min(text.size(), cap - used_);
    std::memcpy(out + used_, text.data(), n);
    used_ += n;
    return n;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escaping, copied at once.
    const std::size_t run = plainRunEnd(text, i);
    const std::size_t n = std::min(run - i, cap - used_);
    std::memcpy(out + used_, text.data() + i, n);
    used_ += n;
    i += n;
    if (i < run)
      return i;  // buffer full inside the run
    if (i == text.size())
      return i;
    const auto e = entity(text[i]);
    if (cap - used_ < e.size())
      return i;  // an entity is never split over two writes
    std::memcpy(out + used_, e.data(), e.size());
    used_ += e.size();
    ++i;
  }
  return i;
}

bool Html::write(const Piece* pieces, std::size_t n) noexcept {
  if (failure_)
    return true;
  pending_ = pieces;
  pending_count_ = n;
  pending_index_ = 0;
  pending_offset_ = 0;
  return ContinuePending();
}

bool Html::ContinuePending() noexcept {
  while (pending_index_ < pending_count_) {
    const Piece& p = pending_[pending_index_];
    // Markup that fits, the bulk of every page, is copied at once.
    if (p.kind == Piece::Kind::Raw && pending_offset_ == 0 && p.text.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, p.text.data(), p.text.size());
      used_ += p.text.size();
      ++pending_index_;
      continue;
    }
    std::string_view text;
    bool escape = false;
    switch (p.kind) {
      case Piece::Kind::Raw: text = p.text; break;
      case Piece::Kind::Text: text = p.text; escape = true; break;
      case Piece::Kind::URL: text = SanitizeURL(p.text); escape = true; break;
      case Piece::Kind::Int:
      case Piece::Kind::Price:
        // Digits, sign and point need no escaping.
        number_size_ = formatNumber(p, number_);
        text = std::string_view(number_.data(), number_size_);
        break;
    }
    const auto rest = text.substr(pending_offset_);
    const std::size_t taken = append(rest, escape);
    if (taken < rest.size()) {
      pending_offset_ += taken;
      return false;
    }
    ++pending_index_;
    pending_offset_ = 0;
  }
  pending_ = nullptr;
  pending_count_ = pending_index_ = 0;
  return true;
}

}  // namespace tessary::render

#include "render/html.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "http/context.hpp"

namespace tessary::render {

namespace {

constexpr std::array<std::string_view, 6> kAllowedSchemes = {"http", "https", "mailto",
                                                             "tel",  "ftp",   "ftps"};

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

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
    if (equalsIgnoreCase(scheme, allowed))
      return value;
  return kInertURL;
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (const auto e = entity(c); !e.empty())
      out.append(e);
    else
      out.push_back(c);
  }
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
  if (text.size() * 5 <= cap - used_) {
    // Room even if every byte became an entity: no bounds to check on the way.
    char* o = out + used_;
    for (const char c : text) {
      if (!needsEscape(c)) {
        *o++ = c;
        continue;
      }
      const auto e = entity(c);
      std::memcpy(o, e.data(), e.size());
      o += e.size();
    }
    used_ = static_cast<std::size_t>(o - out);
    return text.size();
  }
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escaping, copied at once.
    std::size_t run = i;
    while (run < text.size() && !needsEscape(text[run]))
      ++run;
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

#include "routes/rule.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace tessary::routes {

namespace {

// The keywords in search order: decreasing length, equal lengths in table order, so that a
// longer keyword always wins over a shorter one it contains (id_product_attribute, never id).
struct KeywordEntry {
  std::string_view keyword;
  std::string_view pattern;
};
constexpr std::array<KeywordEntry, 17> kKeywords{{
    {"id_product_attribute", "[0-9]+"},
    {"id_manufacturer", "[0-9]+"},
    {"manufacturer", "[^/]+"},
    {"id_category", "(?P<id_category>[0-9]+)"},
    {"id_supplier", "[0-9]+"},
    {"id_product", "(?P<id_product>[0-9]+)"},
    {"categories", "(?:.+?/)?"},
    {"meta_title", "[^/]+"},
    {"reference", "[^/]+"},
    {"category", "[^/]+"},
    {"supplier", "[^/]+"},
    {"id_shop", "[0-9]+"},
    {"id_lang", "[0-9]+"},
    {"rewrite", "(?P<rewrite>[^/]+)"},
    {"ean13", "[^/]*"},
    {"price", "[^/]+"},
    {"id", "(?P<id>[0-9]+)"},
}};

constexpr std::string_view kMetaCharacters = "\\.+*?()|[]{}^$";

// One decoded UTF-8 sequence; len 0 marks an invalid byte.
struct Rune {
  char32_t value = 0;
  std::size_t len = 0;
};

Rune decodeRune(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return {b0, 1};
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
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

bool isSpaceRune(char32_t r) noexcept {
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

// Length of the white-space rune that ends `s`, or 0.
std::size_t trailingSpaceLength(std::string_view s) noexcept {
  const std::size_t max = std::min<std::size_t>(4, s.size());
  for (std::size_t len = 1; len <= max; ++len) {
    const std::size_t start = s.size() - len;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      continue;  // continuation byte
    const Rune r = decodeRune(s, start);
    return r.len == len && isSpaceRune(r.value) ? len : 0;
  }
  return 0;
}

// Simple case folding of one rune to ASCII lower case where one exists; 0 otherwise. Only the
// Kelvin sign and the long s fold onto ASCII letters from outside ASCII.
char foldToASCII(char32_t r) noexcept {
  if (r >= U'A' && r <= U'Z')
    return static_cast<char>(r - U'A' + U'a');
  if (r < 0x80)
    return static_cast<char>(r);
  if (r == 0x212A)
    return 'k';
  if (r == 0x17F)
    return 's';
  return 0;
}

bool equalFold(std::string_view text, std::string_view lowerASCII) noexcept {
  std::size_t j = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    if (r.len == 0 || j == lowerASCII.size())
      return false;
    const char folded = foldToASCII(r.value);
    if (folded == 0 || folded != lowerASCII[j])
      return false;
    i += r.len;
    ++j;
  }
  return j == lowerASCII.size();
}

void appendQuoted(std::string& out, char c) {
  if (kMetaCharacters.find(c) != std::string_view::npos)
    out.push_back('\\');
  out.push_back(c);
}

}  // namespace

std::string_view trimSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    const Rune r = decodeRune(text, 0);
    if (r.len == 0 || !isSpaceRune(r.value))
      break;
    text.remove_prefix(r.len);
  }
  while (!text.empty()) {
    const std::size_t len = trailingSpaceLength(text);
    if (len == 0)
      break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trimChar(std::string_view text, char c) noexcept {
  while (!text.empty() && text.front() == c)
    text.remove_prefix(1);
  while (!text.empty() && text.back() == c)
    text.remove_suffix(1);
  return text;
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    if (r.len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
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
          out += "\\x";
          out.push_back(kHex[v >> 4]);
          out.push_back(kHex[v & 0xF]);
        } else if (v >= 0x80 && v <= 0x9F) {
          out += "\\u00";
          out.push_back(kHex[v >> 4]);
          out.push_back(kHex[v & 0xF]);
        } else {
          out.append(text.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

std::string quoteMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text)
    appendQuoted(out, c);
  return out;
}

std::string normalizeRule(std::string_view rule, std::string_view defaultRule) {
  std::string_view trimmed = trimSpace(rule);
  if (trimmed.empty())
    trimmed = defaultRule;
  std::string out;
  if (!trimmed.starts_with('/')) {
    out.reserve(trimmed.size() + 1);
    out.push_back('/');
  }
  out.append(trimmed);
  return out;
}

std::string staticPrefix(std::string_view rule) {
  const std::string_view trimmed = trimSpace(rule);
  if (trimmed.empty())
    return "/";
  std::string text = trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
  const std::size_t brace = text.find('{');
  if (brace == std::string::npos)
    return text;
  if (brace == 0)
    return "/";
  text.resize(brace);
  return text;
}

Token parseToken(std::string_view token) {
  for (const KeywordEntry& entry : kKeywords) {
    const std::size_t at = token.find(entry.keyword);
    if (at == std::string_view::npos)
      continue;
    return Token{
        .Keyword = std::string(entry.keyword),
        .Prefix = std::string(trimChar(token.substr(0, at), ':')),
        .Suffix = std::string(trimChar(token.substr(at + entry.keyword.size()), ':')),
    };
  }
  return Token{.Keyword = std::string(trimChar(token, ':'))};
}

std::vector<RulePiece> splitRule(std::string_view rule) {
  static constexpr std::array<std::pair<std::string_view, Keyword>, 8> kBuilt{{
      {"id", Keyword::kID},
      {"id_product", Keyword::kIDProduct},
      {"id_category", Keyword::kIDCategory},
      {"id_product_attribute", Keyword::kIDProductAttribute},
      {"rewrite", Keyword::kRewrite},
      {"category", Keyword::kCategory},
      {"categories", Keyword::kCategories},
      {"ean13", Keyword::kEAN13},
  }};
  std::vector<RulePiece> pieces;
  std::size_t i = 0;
  while (i < rule.size()) {
    const std::size_t open = rule.find('{', i);
    if (open != i) {
      const std::size_t end = open == std::string_view::npos ? rule.size() : open;
      pieces.push_back(RulePiece{.Literal = std::string(rule.substr(i, end - i))});
      i = end;
      continue;
    }
    const std::size_t close = rule.find('}', open + 1);
    if (close == std::string_view::npos)
      break;
    Token t = parseToken(rule.substr(open + 1, close - open - 1));
    RulePiece piece{.IsToken = true, .Prefix = std::move(t.Prefix), .Suffix = std::move(t.Suffix)};
    for (const auto& [name, key] : kBuilt) {
      if (name == t.Keyword)
        piece.Key = key;
    }
    pieces.push_back(std::move(piece));
    i = close + 1;
  }
  return pieces;
}

std::string_view tokenPattern(std::string_view keyword) {
  for (const KeywordEntry& entry : kKeywords) {
    if (entry.keyword == keyword)
      return entry.pattern;
  }
  return "[^/]+";
}

std::string tokenRegex(std::string_view token) {
  const Token t = parseToken(token);
  // One or more whole segments, so the rule needs at least one category level before the rest.
  if (t.Keyword == "category" && t.Suffix == "/")
    return "(?:[^/]+/)+";
  if (t.Keyword == "ean13")
    return "(?:" + quoteMeta(t.Prefix) + "[^/]*" + quoteMeta(t.Suffix) + ")?";
  std::string core = quoteMeta(t.Prefix);
  core += tokenPattern(t.Keyword);
  core += quoteMeta(t.Suffix);
  if (t.Keyword == "rewrite" || token.find(':') == std::string_view::npos)
    return core;
  return "(?:" + core + ")?";
}

Result<std::shared_ptr<const CompiledRule>> compileRouteRule(std::string_view rule,
                                                             std::string_view defaultRule,
                                                             RouteKind kind) {
  auto compiled = std::make_shared<CompiledRule>();
  compiled->Rule = normalizeRule(rule, defaultRule);
  const std::string& text = compiled->Rule;

  std::string pattern;
  pattern.reserve(text.size() * 2 + kLanguageGroup.size() + 16);
  pattern.push_back('^');
  pattern.append(kLanguageGroup);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      appendQuoted(pattern, text[i]);
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string::npos)
      return Fail("invalid product route rule " + quoteText(text));
    pattern += tokenRegex(std::string_view(text).substr(i + 1, close - i - 1));
    i = close + 1;
  }
  pattern.push_back('$');

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_longest_match(false);
  options.set_log_errors(false);
  auto regex = std::make_unique<const RE2>(pattern, options);
  if (!regex->ok()) {
    return Fail(Error(regex->error()).Wrap("compile route rule " + quoteText(text)));
  }

  const std::string_view idGroup = kind == RouteKind::kProduct ? "id_product" : "id_category";
  compiled->Roles.assign(static_cast<std::size_t>(regex->NumberOfCapturingGroups()) + 1,
                         GroupRole::kIgnored);
  bool hasID = false;
  int lastUseful = 0;
  for (const auto& [index, name] : regex->CapturingGroupNames()) {
    GroupRole role = GroupRole::kIgnored;
    if (name == "id" || name == idGroup) {
      role = GroupRole::kID;
      hasID = true;
    } else if (name == "rewrite") {
      role = GroupRole::kSlug;
    }
    compiled->Roles[static_cast<std::size_t>(index)] = role;
    if (role != GroupRole::kIgnored)
      lastUseful = std::max(lastUseful, index);
  }
  // Without an ID group the rule can never produce a match, so matching skips it.
  compiled->LastUsefulGroup = hasID ? lastUseful : 0;
  compiled->Prefix = staticPrefix(text);
  compiled->Pieces = splitRule(text);
  compiled->Pattern = std::move(pattern);
  compiled->Regex = std::move(regex);
  return compiled;
}

std::int64_t parseInt64(std::string_view text) noexcept {
  if (text.empty())
    return 0;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return 0;
    const int digit = c - '0';
    // An ID beyond the signed 64-bit range names no record; treat it as no ID at all.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string normalizeLanguagePrefix(std::string_view prefix) {
  const std::string_view trimmed = trimSpace(prefix);
  if (trimmed.empty())
    return {};
  std::string out;
  out.reserve(trimmed.size() + 1);
  if (!trimmed.starts_with('/'))
    out.push_back('/');
  out.append(trimmed);
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  return out;
}

bool hasExcludedContentSegment(std::string_view path) noexcept {
  std::string_view rest = trimChar(path, '/');
  if (rest.empty())
    return false;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = trimSpace(rest.substr(0, slash));
    if (equalFold(segment, "content") || equalFold(segment, "brand") ||
        equalFold(segment, "supplier") || equalFold(segment, "module")) {
      return true;
    }
    if (slash == std::string_view::npos)
      return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace tessary::routes

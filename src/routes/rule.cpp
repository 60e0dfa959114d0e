/*
 * Turns a friendly-URL rule text into a CompiledRule: an anchored RE2 pattern for recognising
 * paths, and a list of literal and token pieces for building links and rejecting paths quickly.
 * compileRouteRule normalises the text first and derives both forms from it, with parseToken
 * splitting each token the same way for both. The path tests at the end keep the loose matching in
 * route.cpp away from URLs that belong to other pages or to files.
 */
#include "routes/rule.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/text.hpp"

namespace tessary::routes {

namespace {

// The keywords in search order: decreasing length, equal lengths in table order, so that a
// longer keyword always wins over a shorter one it contains (id_product_attribute, never id).
struct KeywordEntry {
  std::string_view keyword;
  std::string_view pattern;
};
// The group names in the patterns are a contract with compileRouteRule, which finds the ID and
// slug by name; patterns without a named group only consume text. The categories pattern brings
// its own trailing slash and may match nothing.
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

// "-" and "/" are absent because they are ordinary characters outside a bracket class.
constexpr std::string_view kMetaCharacters = "\\.+*?()|[]{}^$";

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

// Only `s` is folded, so `lowerASCII` must already be lower case: "Brand" equals "brand", but
// nothing equals "Brand" as second argument.
bool equalFold(std::string_view s, std::string_view lowerASCII) noexcept {
  std::size_t j = 0;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    // A zero length would leave `i` where it is and loop forever; the second test stops when `s`
    // is the longer text.
    if (r.len == 0 || j == lowerASCII.size())
      return false;
    const char folded = foldToASCII(r.value);
    if (folded == 0 || folded != lowerASCII[j])
      return false;
    i += r.len;
    ++j;
  }
  // Rejects a mere beginning, such as "bran" against "brand".
  return j == lowerASCII.size();
}

// Working byte by byte leaves UTF-8 text whole, since the bytes of a multi-byte character are all
// above the ASCII range and never equal a metacharacter.
void appendQuoted(std::string& out, char c) {
  if (kMetaCharacters.find(c) != std::string_view::npos)
    out.push_back('\\');
  out.push_back(c);
}

}  // namespace

std::string quoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char c : s)
    appendQuoted(out, c);
  return out;
}

// "{id}-{rewrite}" becomes "/{id}-{rewrite}". The leading slash is relied on by link building and
// by staticPrefix.
std::string normalizeRule(std::string_view rule, std::string_view defaultRule) {
  std::string_view trimmed = text::TrimSpace(rule);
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
  const std::string_view trimmed = text::TrimSpace(rule);
  if (trimmed.empty())
    return "/";
  std::string text = trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
  // "/shop/{id}" gives "/shop/"; a rule without tokens is its own prefix.
  const std::size_t brace = text.find('{');
  if (brace == std::string::npos)
    return text;
  if (brace == 0)
    return "/";
  text.resize(brace);
  return text;
}

Token parseToken(std::string_view token) {
  // The table's order decides, not the position in the token. "-:id_product_attribute" gives
  // prefix "-" and an empty suffix; were "id" tried first, "_product_attribute" would end up as
  // the suffix.
  for (const KeywordEntry& entry : kKeywords) {
    const std::size_t at = token.find(entry.keyword);
    if (at == std::string_view::npos)
      continue;
    return Token{
        .Keyword = std::string(entry.keyword),
        .Prefix = std::string(text::TrimChar(token.substr(0, at), ':')),
        .Suffix = std::string(text::TrimChar(token.substr(at + entry.keyword.size()), ':')),
    };
  }
  // With no known keyword the whole text becomes the keyword and there are no affixes;
  // tokenPattern then falls back to its general pattern.
  return Token{.Keyword = std::string(text::TrimChar(token, ':'))};
}

std::vector<RulePiece> splitRule(std::string_view rule) {
  // The keywords link building can have a value for. A token with another keyword leaves Key at
  // its default.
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
    // A literal run reaches to the next "{" or the end of the rule. A "}" outside a token is part
    // of the literal.
    if (open != i) {
      const std::size_t end = open == std::string_view::npos ? rule.size() : open;
      pieces.push_back(RulePiece{.Literal = std::string(rule.substr(i, end - i))});
      i = end;
      continue;
    }
    const std::size_t close = rule.find('}', open + 1);
    // compileRouteRule rejects an unclosed brace before it calls this function, so its rules do
    // not end here.
    if (close == std::string_view::npos)
      break;
    Token t = parseToken(rule.substr(open + 1, close - open - 1));
    // Only the affixes are moved out of `t`; its Keyword is still needed for the lookup below.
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

// Compares the whole keyword, unlike parseToken's search. The returned view refers to constant
// text and never expires.
std::string_view tokenPattern(std::string_view keyword) {
  for (const KeywordEntry& entry : kKeywords) {
    if (entry.keyword == keyword)
      return entry.pattern;
  }
  return "[^/]+";
}

// A colon makes a token optional together with its affixes, mirroring buildPath, which drops both
// when the value is empty: "-:id_product_attribute" becomes "(?:-[0-9]+)?", while plain "id" stays
// required.
std::string tokenRegex(std::string_view token) {
  const Token t = parseToken(token);
  // One or more whole segments, so the rule needs at least one category level before the rest.
  if (t.Keyword == "category" && t.Suffix == "/")
    return "(?:[^/]+/)+";
  // Optional even without a colon, because a product may have no barcode.
  if (t.Keyword == "ean13")
    return "(?:" + quoteMeta(t.Prefix) + "[^/]*" + quoteMeta(t.Suffix) + ")?";
  std::string core = quoteMeta(t.Prefix);
  core += tokenPattern(t.Keyword);
  core += quoteMeta(t.Suffix);
  // The slug stays required even when its token has a colon.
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
    // Literal text is escaped, so the "." of ".html" matches only a dot.
    if (text[i] != '{') {
      appendQuoted(pattern, text[i]);
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string::npos)
      return Fail("invalid product route rule " + text::Quote(text));
    pattern += tokenRegex(std::string_view(text).substr(i + 1, close - i - 1));
    i = close + 1;
  }
  pattern.push_back('$');

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // Leftmost-first matching respects the lazy repeat in the categories pattern. Logging is off
  // because the error goes back to the caller.
  options.set_longest_match(false);
  options.set_log_errors(false);
  auto regex = std::make_unique<const RE2>(pattern, options);
  // Reached, for example, when a rule uses {rewrite} twice, since RE2 refuses duplicate group
  // names.
  if (!regex->ok()) {
    return Fail(Error(regex->error()).Wrap("compile route rule " + text::Quote(text)));
  }

  // In the product rule "/{id_category}/{id_product}" only the second token supplies the ID; the
  // category number must be present but is ignored.
  const std::string_view idGroup = kind == RouteKind::kProduct ? "id_product" : "id_category";
  // Indexed by group number, with entry 0 for the whole match. Unnamed groups are missing from
  // CapturingGroupNames and keep kIgnored.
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

// A necessary condition only: true means the regex must still decide. Under the default category
// rule "/about" is rejected because the "-" between ID and slug is missing.
bool MayMatch(const CompiledRule& rule, std::string_view path) noexcept {
  // The pieces' texts are the rule's literal runs, each required where it stands.
  if (!rule.Pieces.empty() && !rule.Pieces.back().IsToken &&
      !path.ends_with(rule.Pieces.back().Literal)) {
    return false;
  }
  // Each search starts after the previous literal, so the literals must appear in order without
  // overlapping. The first one is not tied to the path's start because the pattern puts a language
  // group before the rule's text.
  std::size_t from = 0;
  for (const RulePiece& p : rule.Pieces) {
    if (p.IsToken)
      continue;
    const std::size_t at = path.find(p.Literal, from);
    if (at == std::string_view::npos)
      return false;
    from = at + p.Literal.size();
  }
  return true;
}

std::string normalizeLanguagePrefix(std::string_view prefix) {
  const std::string_view trimmed = text::TrimSpace(prefix);
  if (trimmed.empty())
    return {};
  std::string out;
  out.reserve(trimmed.size() + 1);
  if (!trimmed.starts_with('/'))
    out.push_back('/');
  out.append(trimmed);
  // Turns "en/" into "/en" and reduces a lone "/" to empty, so the rule's own leading slash is
  // never doubled.
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  return out;
}

// Compares whole segments anywhere in the path, ignoring case: "/Content/5-terms" is excluded,
// "/contents/5-terms" is not.
bool hasExcludedContentSegment(std::string_view path) noexcept {
  std::string_view rest = text::TrimChar(path, '/');
  if (rest.empty())
    return false;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, so substr takes all that remains.
    const std::string_view segment = text::TrimSpace(rest.substr(0, slash));
    if (equalFold(segment, "content") || equalFold(segment, "brand") ||
        equalFold(segment, "supplier") || equalFold(segment, "module")) {
      return true;
    }
    if (slash == std::string_view::npos)
      return false;
    rest.remove_prefix(slash + 1);
  }
}

bool isUnderFileFolder(std::string_view path) noexcept {
  // PrestaShop serves these folders of its root as files (product and category images, theme and
  // module assets, uploads) or hands them to its web service; its page dispatcher never sees them.
  static constexpr std::array<std::string_view, 7> kFolders = {
      "img", "js", "modules", "themes", "upload", "download", "api"};
  // Only the first segment counts, and case matters: "/img/12-mug.html" is under a file folder,
  // "/en/img/12-mug.html" and "/IMG/12-mug.html" are not.
  const std::string_view rest = text::TrimChar(text::TrimSpace(path), '/');
  const std::string_view first = rest.substr(0, rest.find('/'));
  return std::any_of(kFolders.begin(), kFolders.end(), [first](std::string_view folder) {
    return first == folder;
  });
}

}  // namespace tessary::routes

#pragma once

// The rule grammar behind the compiled routes: normalising, token parsing, the regular-expression
// fragments, and the small text helpers that matching and building share. Internal to the routes
// library (the names follow its lower-camel convention); tests exercise them directly.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/error.hpp"

namespace tessary::routes {

/// What a capture group of a compiled rule contributes to a match.
enum class GroupRole : std::uint8_t { kIgnored, kID, kSlug };

/// Which group names carry the ID of a match.
enum class RouteKind : std::uint8_t { kProduct, kCategory };

/// The keywords that give a value when a link is built; every other keyword builds nothing.
enum class Keyword : std::uint8_t {
  kOther,
  kID,
  kIDProduct,
  kIDCategory,
  kIDProductAttribute,
  kRewrite,
  kCategory,
  kCategories,
  kEAN13,
};

/// One piece of a rule as links are built from it: literal text, or a token with its affixes.
struct RulePiece {
  bool IsToken = false;
  std::string Literal;
  Keyword Key = Keyword::kOther;
  std::string Prefix;
  std::string Suffix;
};

/// A rule compiled into its anchored pattern. Immutable; RE2 allows concurrent matching.
struct CompiledRule {
  std::string Rule;     ///< normalised rule text
  std::string Prefix;   ///< static prefix of Rule
  std::string Pattern;  ///< the pattern text handed to the engine
  std::unique_ptr<const re2::RE2> Regex;
  /// Role of capture group i at index i (index 0, the whole match, is kIgnored).
  std::vector<GroupRole> Roles;
  /// Highest group index whose role is not kIgnored; 0 when the rule can never yield an ID.
  int LastUsefulGroup = 0;
  /// The rule split once for building links.
  std::vector<RulePiece> Pieces;
};

/// False when `path` cannot match the rule: every match holds the rule's literal texts in order
/// (and ends with the last when the rule does). A test of them that saves running
/// the pattern on most paths, which are no product or category address at all.
[[nodiscard]] bool MayMatch(const CompiledRule& rule, std::string_view path) noexcept;

/// Keyword, prefix and suffix of a token (the text between "{" and "}").
struct Token {
  std::string Keyword;
  std::string Prefix;
  std::string Suffix;
};

/// The language-prefix group that every compiled rule accepts before its own text.
inline constexpr std::string_view kLanguageGroup = "(?:/[a-zA-Z]{2}(?:-[a-zA-Z]{2})?)?";

/// Surrounding white space removed, `defaultRule` when nothing is left, "/" put in front if
/// missing.
[[nodiscard]] std::string normalizeRule(std::string_view rule, std::string_view defaultRule);
/// The text before the first "{" of the (trimmed, slash-led) rule; "/" when that is empty.
[[nodiscard]] std::string staticPrefix(std::string_view rule);
/// Splits a token by the first keyword of the keyword table found in it as a plain substring.
[[nodiscard]] Token parseToken(std::string_view token);
/// The rule cut into literal runs and tokens; a "{" without "}" ends it (the rest is dropped).
[[nodiscard]] std::vector<RulePiece> splitRule(std::string_view rule);
/// The regular-expression fragment for one token.
[[nodiscard]] std::string tokenRegex(std::string_view token);
/// The fragment of a keyword from the keyword table ("[^/]+" for any other keyword).
[[nodiscard]] std::string_view tokenPattern(std::string_view keyword);
/// Each of \.+*?()|[]{}^$ preceded by a backslash; every other byte unchanged.
[[nodiscard]] std::string quoteMeta(std::string_view text);

/// Normalises and compiles a rule. Errors: "invalid product route rule %q" for a "{" without
/// "}", "compile route rule %q: <engine error>" when the engine refuses the pattern.
[[nodiscard]] Result<std::shared_ptr<const CompiledRule>> compileRouteRule(
    std::string_view rule, std::string_view defaultRule, RouteKind kind);

/// "/en" for "en", "/en/" or " /en "; empty for empty text or "/".
[[nodiscard]] std::string normalizeLanguagePrefix(std::string_view prefix);
/// True when a segment of the path is a page family the shop serves under its own routes
/// ("content", "brand", "supplier", "module", any letter case), which the fallbacks never claim.
[[nodiscard]] bool hasExcludedContentSegment(std::string_view path) noexcept;
/// True when the first segment of the path is one of the folders PrestaShop serves as files
/// ("/img/p/1/1-large_default.jpg", "/themes/...", "/modules/..."), which the fallbacks never
/// claim: an image named "1-large_default.jpg" is no category page.
[[nodiscard]] bool isUnderFileFolder(std::string_view path) noexcept;

}  // namespace tessary::routes

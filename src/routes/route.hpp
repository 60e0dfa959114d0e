#pragma once

// The shop's friendly-URL routes: the product and category rules compiled once at start, matched
// against request paths, asked whether the server owns a path, and used to build links.
//
// Compiled routes are immutable and shared as std::shared_ptr<const ProductRoute> (or
// CategoryRoute) by every request; matching is safe from any number of threads at once.
//
// An absent route is a null pointer. The free functions below accept one and then behave as the
// route compiled from the default rule would, so a shop whose rule was never saved is still
// recognised and linked the way the shop itself does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tessary::routes {

inline constexpr std::string_view kProductRuleKey = "PS_ROUTE_product_rule";
inline constexpr std::string_view kCategoryRuleKey = "PS_ROUTE_category_rule";
/// The shop's built-in product rule, used when none is stored.
inline constexpr std::string_view kDefaultProductRule =
    "/{category:/}{id}{-:id_product_attribute}-{rewrite}{-:ean13}.html";
/// The shop's built-in category rule, used when none is stored.
inline constexpr std::string_view kDefaultCategoryRule = "/{id}-{rewrite}";

/// A recognised product URL. ID is never 0 in a returned match; Slug may be empty.
struct ProductMatch {
  std::int64_t ID = 0;
  std::string Slug;
  bool operator==(const ProductMatch&) const = default;
};

/// A recognised category URL. ID is never 0 in a returned match; Slug may be empty.
struct CategoryMatch {
  std::int64_t ID = 0;
  std::string Slug;
  bool operator==(const CategoryMatch&) const = default;
};

/// Values for building a product link.
struct ProductURLData {
  std::int64_t ID = 0;
  std::string Slug;                     ///< link_rewrite
  std::string CategoryPath;             ///< text for the category and categories keywords
  std::int64_t ProductAttributeID = 0;  ///< combination; 0 for none
  std::string EAN13;                    ///< barcode for the ean13 keyword
  std::string LanguagePrefix;           ///< "/en", "en" or empty
};

/// Values for building a category link.
struct CategoryURLData {
  std::int64_t ID = 0;
  std::string Slug;            ///< link_rewrite
  std::string LanguagePrefix;  ///< "/en", "en" or empty
};

/// Answers whether the server renders a path itself.
class RouteMatcher {
 public:
  virtual ~RouteMatcher() = default;
  [[nodiscard]] virtual bool Owns(std::string_view path) const = 0;
};

struct CompiledRule;

/// The compiled product rule.
class ProductRoute final : public RouteMatcher {
 public:
  explicit ProductRoute(std::shared_ptr<const CompiledRule> compiled);

  /// The normalised rule text links are built from.
  [[nodiscard]] const std::string& Rule() const noexcept;
  /// The rule's text before its first token.
  [[nodiscard]] const std::string& Prefix() const noexcept;

  /// The rule, then the fallback on the path's last segment. `path` is the decoded URL path.
  [[nodiscard]] std::optional<ProductMatch> MatchInfo(std::string_view path) const;
  /// The slug of a match.
  [[nodiscard]] std::optional<std::string> Match(std::string_view path) const;
  [[nodiscard]] bool Owns(std::string_view path) const override;
  /// The link for `data`; never fails. Values are inserted as stored, not percent-encoded.
  [[nodiscard]] std::string BuildPath(const ProductURLData& data) const;

 private:
  std::shared_ptr<const CompiledRule> compiled_;
  std::uint64_t serial_;  // names this route in each thread's last match, never reused
};

/// The compiled category rule.
class CategoryRoute final : public RouteMatcher {
 public:
  explicit CategoryRoute(std::shared_ptr<const CompiledRule> compiled);

  [[nodiscard]] const std::string& Rule() const noexcept;
  [[nodiscard]] const std::string& Prefix() const noexcept;

  [[nodiscard]] std::optional<CategoryMatch> MatchInfo(std::string_view path) const;
  [[nodiscard]] std::optional<std::string> Match(std::string_view path) const;
  [[nodiscard]] bool Owns(std::string_view path) const override;
  [[nodiscard]] std::string BuildPath(const CategoryURLData& data) const;

 private:
  std::shared_ptr<const CompiledRule> compiled_;
  std::uint64_t serial_;
};

/// Compiles a product rule; an empty or blank rule compiles the default. Errors:
/// "invalid product route rule %q" (a "{" without "}"), "compile route rule %q: ...".
[[nodiscard]] Result<std::shared_ptr<const ProductRoute>> CompileProductRoute(
    std::string_view rule);
/// Compiles a category rule, with the same errors (the caller's wrapping names the rule).
[[nodiscard]] Result<std::shared_ptr<const CategoryRoute>> CompileCategoryRoute(
    std::string_view rule);

// The same operations on a route that may be absent (null).
[[nodiscard]] std::optional<ProductMatch> MatchInfo(const ProductRoute* route,
                                                    std::string_view path);
[[nodiscard]] std::optional<CategoryMatch> MatchInfo(const CategoryRoute* route,
                                                     std::string_view path);
[[nodiscard]] std::optional<std::string> Match(const ProductRoute* route, std::string_view path);
[[nodiscard]] std::optional<std::string> Match(const CategoryRoute* route, std::string_view path);
[[nodiscard]] bool Owns(const ProductRoute* route, std::string_view path);
[[nodiscard]] bool Owns(const CategoryRoute* route, std::string_view path);
[[nodiscard]] std::string BuildPath(const ProductRoute* route, const ProductURLData& data);
[[nodiscard]] std::string BuildPath(const CategoryRoute* route, const CategoryURLData& data);

/// The last path segment read by the loose product pattern (ID, optional combination, slug,
/// optional suffix, ".html"), unless a segment names a page family the shop keeps for itself.
[[nodiscard]] std::optional<ProductMatch> fallbackProductMatch(std::string_view path);
/// The last path segment read as "<id>-<slug>", with the same exclusions.
[[nodiscard]] std::optional<CategoryMatch> fallbackCategoryMatch(std::string_view path);

/// A matcher that owns a path when any of `matchers` does, asked in order; null entries are
/// skipped. The result is immutable and safe to share.
[[nodiscard]] std::shared_ptr<const RouteMatcher> CombineMatchers(
    std::vector<std::shared_ptr<const RouteMatcher>> matchers);

}  // namespace tessary::routes

/*
 * Recognises product and category URLs and builds links from the same compiled rules. A lookup
 * tries the shop's rule first and then a looser pattern on the path's last segment, which refuses
 * the reserved page families and file folders that rule.cpp tests for. The lookups of both route
 * classes go through a per-thread memory keyed by route serial, so asking Owns and then MatchInfo
 * for one path matches it once. Routes hold immutable compiled rules; the changing state here is
 * the serial counter and that per-thread memory. The free functions replace a null route with a
 * default route built on first use.
 */
#include "routes/route.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "routes/rule.hpp"

namespace tessary::routes {

namespace {

const RE2::Options& fallbackOptions() {
  static const RE2::Options options = [] {
    // Leftmost-first matching is what gives the lazy slug group of the product pattern its
    // meaning; longest-match mode would ignore the laziness and move the end of the slug.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_longest_match(false);
    o.set_log_errors(false);
    return o;
  }();
  return options;
}

// The loose segment patterns; fixed texts, compiled once for the life of the process. Group 1 is
// the ID and group 2 the slug in both. Each starts with digits, and the product's ends in
// ".html" (fallbackMatch tests both before the pattern runs).
const RE2& fallbackProductSegment() {
  // "3-45-blue-shirt-123.html" gives ID 3 and slug "blue-shirt": "-45" goes to the optional
  // combination and "-123" to the optional suffix. In "7-4411.html" a hyphen must still precede
  // the slug, so the combination stays empty and the slug is "4411".
  static const RE2 re(R"(^(?P<id>\d+)(?:-\d+)?-(?P<rewrite>.+?)(?:-[^-/.]*)?\.html$)",
                      fallbackOptions());
  return re;
}

const RE2& fallbackCategorySegment() {
  // The slug is everything after the first hyphen, dots included. "7-mug.html" therefore fits as
  // well, with slug "mug.html", so it matters which of the two routes a caller asks first.
  static const RE2 re(R"(^(?P<id>\d+)-(?P<rewrite>[^/]+)$)", fallbackOptions());
  return re;
}

// Both conversions only re-wrap pointer and length. The groups RE2 fills point into the caller's
// path, which is why the matchers copy the slug into a string before returning.
re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}
std::string_view view(const re2::StringPiece& s) {
  return std::string_view(s.data(), s.size());
}

// The automaton alone, without groups: most paths match no pattern, and only a match needs the
// slower submatch pass.
bool matchesWhole(const RE2& re, std::string_view subject) {
  return re.Match(piece(subject), 0, subject.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

template <class M>
std::optional<M> matchRule(const CompiledRule& rule, std::string_view path) {
  // LastUsefulGroup is 0 when the rule has no ID group. Such a rule still builds links, but its
  // paths are left to the fallback.
  if (rule.LastUsefulGroup == 0 || !MayMatch(rule, path))
    return std::nullopt;
  // Group 0 is the whole match, hence the extra entry. Groups after the last useful one are not
  // requested, which spares RE2 the work of locating them.
  const auto groups = static_cast<std::size_t>(rule.LastUsefulGroup) + 1;
  // Rules have a handful of groups; only an unusual rule needs the heap.
  constexpr std::size_t kInline = 16;
  std::array<re2::StringPiece, kInline> inlineGroups;
  std::vector<re2::StringPiece> heapGroups;
  re2::StringPiece* sub = inlineGroups.data();
  if (groups > kInline) {
    heapGroups.resize(groups);
    sub = heapGroups.data();
  }
  if (!matchesWhole(*rule.Regex, path))
    return std::nullopt;
  if (!rule.Regex->Match(
          piece(path), 0, path.size(), RE2::ANCHOR_BOTH, sub, static_cast<int>(groups))) {
    return std::nullopt;
  }
  std::int64_t id = 0;
  std::string_view slug;
  // Groups that took no part in the match, or matched nothing, are skipped so they cannot
  // overwrite a value already found. With both {id} and {id_product} in a product rule, the later
  // non-empty group supplies the ID.
  for (std::size_t i = 1; i < groups; ++i) {
    if (sub[i].empty())
      continue;
    switch (rule.Roles[i]) {
      case GroupRole::kID:
        id = text::ParseInt64OrZero(view(sub[i]));
        break;
      case GroupRole::kSlug:
        slug = view(sub[i]);
        break;
      case GroupRole::kIgnored:
        break;
    }
  }
  // Keeps the promise that a returned match never has ID 0: "/0-shoes" is refused here even though
  // the pattern accepts it.
  if (id == 0)
    return std::nullopt;
  return M{id, std::string(slug)};
}

// Both segment patterns start with the ID's digits; `suffix` is the literal one must end with.
template <class M>
std::optional<M> fallbackMatch(const RE2& segmentPattern,
                               std::string_view suffix,
                               std::string_view path) {
  path = text::TrimSpace(path);
  if (path.empty())
    return std::nullopt;
  // "/en/clothes/3-shirts" is judged by "3-shirts" alone. A path ending in "/" leaves an empty
  // segment and is no match.
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (segment.empty() || segment.front() < '0' || segment.front() > '9' ||
      !segment.ends_with(suffix))
    return std::nullopt;
  // Whole segment, ID and slug, in the group order both patterns share.
  std::array<re2::StringPiece, 3> sub;
  if (!matchesWhole(segmentPattern, segment))
    return std::nullopt;
  if (!segmentPattern.Match(piece(segment), 0, segment.size(), RE2::ANCHOR_BOTH, sub.data(), 3)) {
    return std::nullopt;
  }
  // The segment test is cheap; the whole-path scan runs only for a candidate.
  if (hasExcludedContentSegment(path) || isUnderFileFolder(path))
    return std::nullopt;
  const std::int64_t id = text::ParseInt64OrZero(view(sub[1]));
  if (id == 0)
    return std::nullopt;
  return M{id, std::string(view(sub[2]))};
}

// Decimal text of a non-zero value, or empty.
std::string_view idText(std::int64_t value, std::array<char, 24>& buf) {
  // Zero stands for "no value", so buildPath drops the token together with its affixes. Otherwise
  // the result views `buf` and holds only until the buffer is written again.
  if (value == 0)
    return {};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  (void)ec;  // 24 bytes hold any 64-bit value
  return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

// Slashes are trimmed from the stored values because the rule supplies its own: category path
// "/home/mugs/" in {category:/} gives "home/mugs/" without a doubled slash. Keywords
// ProductURLData has no value for, such as id_category, give an empty value and vanish from the
// link.
std::string_view productTokenValue(Keyword keyword,
                                   const ProductURLData& data,
                                   std::array<char, 24>& buf) {
  switch (keyword) {
    case Keyword::kID:
    case Keyword::kIDProduct:
      return idText(data.ID, buf);
    case Keyword::kIDProductAttribute:
      return idText(data.ProductAttributeID, buf);
    case Keyword::kRewrite:
      return text::TrimChar(data.Slug, '/');
    case Keyword::kCategory:
    case Keyword::kCategories:
      return text::TrimChar(data.CategoryPath, '/');
    case Keyword::kEAN13:
      return text::TrimSpace(data.EAN13);
    default:
      return {};
  }
}

// Returns a view into `data` or `buf`, like productTokenValue. A product keyword in a category
// rule has no value here and adds nothing to the link.
std::string_view categoryTokenValue(Keyword keyword,
                                    const CategoryURLData& data,
                                    std::array<char, 24>& buf) {
  switch (keyword) {
    case Keyword::kID:
    case Keyword::kIDCategory:
      return idText(data.ID, buf);
    case Keyword::kRewrite:
      return text::TrimChar(data.Slug, '/');
    default:
      return {};
  }
}

// The rule's pieces filled with values; a token whose value is empty adds nothing, affixes
// included. The rule was normalised when compiled, so it is used as it is.
template <class Data, class ValueOf>
std::string buildPath(const CompiledRule& rule,
                      const Data& data,
                      std::size_t extra,
                      ValueOf valueOf) {
  // With the default product rule, language "en", category "home", ID 7, slug "mug", no
  // combination and no barcode, the pieces add up to "/en/home/7-mug.html"; the "-" belonging to
  // the combination and to the barcode disappears with them.
  std::string out = normalizeLanguagePrefix(data.LanguagePrefix);
  out.reserve(out.size() + rule.Rule.size() + data.Slug.size() + 16 + extra);
  // One buffer serves every numeric token, which works because each value is appended to `out`
  // before the next one is produced.
  std::array<char, 24> buf;
  for (const RulePiece& p : rule.Pieces) {
    if (!p.IsToken) {
      out += p.Literal;
      continue;
    }
    const std::string_view value = valueOf(p.Key, data, buf);
    if (value.empty())
      continue;
    out += p.Prefix;
    out += value;
    out += p.Suffix;
  }
  if (out.empty())
    return "/";
  if (!out.starts_with('/'))
    out.insert(out.begin(), '/');
  return out;
}

// The text is passed as its own default, so both arguments lead to the same rule.
std::shared_ptr<const CompiledRule> mustCompile(std::string_view rule, RouteKind kind) {
  auto compiled = compileRouteRule(rule, rule, kind);
  if (!compiled)
    std::abort();  // a fixed built-in text; failing here is a programming error
  return std::move(*compiled);
}

// Built on the first call, with thread-safe static initialisation, and kept until the process
// ends. It has its own serial, so lookups through a null route are remembered like those of any
// other route.
const ProductRoute& defaultProductRoute() {
  static const ProductRoute route(mustCompile(kDefaultProductRule, RouteKind::kProduct));
  return route;
}

const CategoryRoute& defaultCategoryRoute() {
  static const CategoryRoute route(mustCompile(kDefaultCategoryRule, RouteKind::kCategory));
  return route;
}

// Shares ownership of its matchers, so they live at least as long as it does. The first matcher
// that owns the path ends the search, and an empty list owns nothing.
class combinedMatcher final : public RouteMatcher {
 public:
  explicit combinedMatcher(std::vector<std::shared_ptr<const RouteMatcher>> matchers)
      : matchers_(std::move(matchers)) {}

  bool Owns(std::string_view path) const override {
    for (const auto& m : matchers_) {
      if (m && m->Owns(path))
        return true;
    }
    return false;
  }

 private:
  std::vector<std::shared_ptr<const RouteMatcher>> matchers_;
};

}  // namespace

namespace {

// Counting starts at 1 because `remembered` uses 0 for an empty slot. Relaxed order is enough: the
// numbers need only be distinct and order no other memory.
std::uint64_t nextRouteSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The session stage asks whether the server owns a path, and the dispatcher then asks what it
// matched: each thread keeps its last answer per rule, so a request runs each rule once. A
// route's serial, unlike its address, never names a later route.
template <class M, class Compute>
std::optional<M> remembered(std::uint64_t serial, std::string_view path, Compute&& compute) {
  struct Last {
    std::uint64_t serial = 0;
    std::string path;
    std::optional<M> match;
  };
  // There is one slot per thread for products and one for categories, not one per route. Two
  // product routes used in turn on a thread displace each other's answer.
  thread_local Last last;
  // A remembered "no match" is returned too, so unowned paths also avoid a second run.
  if (last.serial == serial && last.path == path)
    return last.match;
  auto match = compute();
  if (path.size() <= 1024) {  // a rare long path is not worth keeping
    last.serial = serial;
    last.path.assign(path);
    last.match = match;
  } else {
    // No route has serial 0, so the slot answers nothing until a shorter path fills it again.
    last.serial = 0;
  }
  return match;
}

}  // namespace

// `compiled` must not be null, since the methods dereference it unchecked. A copied route keeps
// the serial, which stays correct because it shares the same immutable rule.
ProductRoute::ProductRoute(std::shared_ptr<const CompiledRule> compiled)
    : compiled_(std::move(compiled)), serial_(nextRouteSerial()) {}

const std::string& ProductRoute::Rule() const noexcept {
  return compiled_->Rule;
}
const std::string& ProductRoute::Prefix() const noexcept {
  return compiled_->Prefix;
}

std::optional<ProductMatch> ProductRoute::MatchInfo(std::string_view path) const {
  return remembered<ProductMatch>(serial_, path, [&]() -> std::optional<ProductMatch> {
    // The fallback also runs when the rule's pattern matched but yielded ID 0. `remembered` calls
    // the lambda before returning, so capturing `path` by reference is sound.
    if (auto m = matchRule<ProductMatch>(*compiled_, path))
      return m;
    return fallbackProductMatch(path);
  });
}

std::optional<std::string> ProductRoute::Match(std::string_view path) const {
  auto m = MatchInfo(path);
  if (!m)
    return std::nullopt;
  // Moves from the local copy, leaving the remembered match intact. An empty slug still counts as
  // a match; only nullopt means the path was not recognised.
  return std::move(m->Slug);
}

bool ProductRoute::Owns(std::string_view path) const {
  return MatchInfo(path).has_value();
}

std::string ProductRoute::BuildPath(const ProductURLData& data) const {
  // The category path and barcode lengths only enlarge the reservation, to avoid regrowth while
  // appending.
  return buildPath(
      *compiled_, data, data.CategoryPath.size() + data.EAN13.size(), productTokenValue);
}

CategoryRoute::CategoryRoute(std::shared_ptr<const CompiledRule> compiled)
    : compiled_(std::move(compiled)), serial_(nextRouteSerial()) {}

const std::string& CategoryRoute::Rule() const noexcept {
  return compiled_->Rule;
}
const std::string& CategoryRoute::Prefix() const noexcept {
  return compiled_->Prefix;
}

std::optional<CategoryMatch> CategoryRoute::MatchInfo(std::string_view path) const {
  return remembered<CategoryMatch>(serial_, path, [&]() -> std::optional<CategoryMatch> {
    if (auto m = matchRule<CategoryMatch>(*compiled_, path))
      return m;
    return fallbackCategoryMatch(path);
  });
}

std::optional<std::string> CategoryRoute::Match(std::string_view path) const {
  auto m = MatchInfo(path);
  if (!m)
    return std::nullopt;
  return std::move(m->Slug);
}

bool CategoryRoute::Owns(std::string_view path) const {
  return MatchInfo(path).has_value();
}

std::string CategoryRoute::BuildPath(const CategoryURLData& data) const {
  return buildPath(*compiled_, data, 0, categoryTokenValue);
}

Result<std::shared_ptr<const ProductRoute>> CompileProductRoute(std::string_view rule) {
  // A blank rule becomes the default inside compileRouteRule, so an error here always concerns the
  // text that was actually compiled.
  auto compiled = compileRouteRule(rule, kDefaultProductRule, RouteKind::kProduct);
  if (!compiled)
    return std::unexpected(std::move(compiled.error()));
  return std::make_shared<const ProductRoute>(std::move(*compiled));
}

Result<std::shared_ptr<const CategoryRoute>> CompileCategoryRoute(std::string_view rule) {
  auto compiled = compileRouteRule(rule, kDefaultCategoryRule, RouteKind::kCategory);
  if (!compiled)
    return std::unexpected(std::move(compiled.error()));
  return std::make_shared<const CategoryRoute>(std::move(*compiled));
}

std::optional<ProductMatch> MatchInfo(const ProductRoute* route, std::string_view path) {
  // Binds a reference without copying the route; the default is not compiled until a null route is
  // first used.
  return (route ? *route : defaultProductRoute()).MatchInfo(path);
}

std::optional<CategoryMatch> MatchInfo(const CategoryRoute* route, std::string_view path) {
  return (route ? *route : defaultCategoryRoute()).MatchInfo(path);
}

std::optional<std::string> Match(const ProductRoute* route, std::string_view path) {
  return (route ? *route : defaultProductRoute()).Match(path);
}

std::optional<std::string> Match(const CategoryRoute* route, std::string_view path) {
  return (route ? *route : defaultCategoryRoute()).Match(path);
}

bool Owns(const ProductRoute* route, std::string_view path) {
  return (route ? *route : defaultProductRoute()).Owns(path);
}

bool Owns(const CategoryRoute* route, std::string_view path) {
  return (route ? *route : defaultCategoryRoute()).Owns(path);
}

std::string BuildPath(const ProductRoute* route, const ProductURLData& data) {
  return (route ? *route : defaultProductRoute()).BuildPath(data);
}

std::string BuildPath(const CategoryRoute* route, const CategoryURLData& data) {
  return (route ? *route : defaultCategoryRoute()).BuildPath(data);
}

std::optional<ProductMatch> fallbackProductMatch(std::string_view path) {
  // The suffix repeats the literal end of the product pattern for the cheap early test, so the two
  // must change together.
  return fallbackMatch<ProductMatch>(fallbackProductSegment(), ".html", path);
}

std::optional<CategoryMatch> fallbackCategoryMatch(std::string_view path) {
  return fallbackMatch<CategoryMatch>(fallbackCategorySegment(), "", path);
}

std::shared_ptr<const RouteMatcher> CombineMatchers(
    std::vector<std::shared_ptr<const RouteMatcher>> matchers) {
  return std::make_shared<const combinedMatcher>(std::move(matchers));
}

}  // namespace tessary::routes

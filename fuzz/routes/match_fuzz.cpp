// Arbitrary rules compiled and arbitrary paths matched and built. The input is a rule, a NUL
// byte, and a path; without a NUL the whole input is both.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "routes/route.hpp"
#include "routes/rule.hpp"

namespace {

using namespace tessary::routes;

// Traps instead of using assert, so a broken rule stops the fuzzer even in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

template <class M>
void checkMatch(const std::optional<M>& m) {
  if (m)
    check(m->ID > 0);  // IDs are digit strings: never 0, never negative
}

void checkBuilt(const std::string& path) {
  check(!path.empty() && path.front() == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, nul is npos, and substr(0, npos) already yields the whole input as the rule.
  const std::size_t nul = input.find('\0');
  const std::string_view rule = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? input : input.substr(nul + 1);

  // Four characters hold at most 9999, so the + 1 cannot overflow; a path shorter than that is
  // simply taken whole.
  const ProductURLData productData{.ID = tessary::text::ParseInt64OrZero(path.substr(0, 4)) + 1,
                                   .Slug = std::string(path),
                                   .CategoryPath = std::string(rule),
                                   .ProductAttributeID = 7,
                                   .EAN13 = std::string(path),
                                   .LanguagePrefix = std::string(path.substr(0, 3))};
  const CategoryURLData categoryData{
      .ID = 3, .Slug = std::string(path), .LanguagePrefix = std::string(rule.substr(0, 3))};

  auto product = CompileProductRoute(rule);
  if (product) {
    const ProductRoute& route = **product;
    // front() needs a non-empty string, so this relies on a compiled rule and its prefix each
    // holding at least the leading slash.
    check(route.Rule().front() == '/' && route.Prefix().front() == '/');
    const auto m = route.MatchInfo(path);
    checkMatch(m);
    // Owns and MatchInfo must agree on every path, match or not.
    check(route.Owns(path) == m.has_value());
    checkBuilt(route.BuildPath(productData));
  } else {
    check(!product.error().Message().empty());
  }

  auto category = CompileCategoryRoute(rule);
  // This also guards the *product below: once category holds a route, product must hold one too.
  check(category.has_value() == product.has_value());  // one grammar for both
  if (category) {
    const CategoryRoute& route = **category;
    checkMatch(route.MatchInfo(path));
    checkBuilt(route.BuildPath(categoryData));
    // The null in the middle checks that an empty slot between two routes is tolerated.
    const auto owner = CombineMatchers({*product, nullptr, *category});
    (void)owner->Owns(path);
  }

  // These run even when the rule did not compile, since they need only the path.
  checkMatch(fallbackProductMatch(path));
  checkMatch(fallbackCategoryMatch(path));
  // The cast gives the null a route type, exercising the call with no compiled route.
  checkMatch(MatchInfo(static_cast<const ProductRoute*>(nullptr), path));
  (void)hasExcludedContentSegment(path);
  (void)parseToken(path);
  (void)normalizeLanguagePrefix(path);
  return 0;
}

// Matching cost per request path, and proof that matching stays linear on hostile paths.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "routes/route.hpp"
#include "routes/rule.hpp"

namespace tessary::routes {
namespace {

template <class Route>
std::shared_ptr<const Route> compileOrDie(std::string_view rule) {
  auto r = [&] {
    if constexpr (std::is_same_v<Route, ProductRoute>) {
      return CompileProductRoute(rule);
    } else {
      return CompileCategoryRoute(rule);
    }
  }();
  if (!r)
    std::abort();
  return *r;
}

constexpr std::string_view kTypicalPaths[] = {
    "/en/men/12-shirt.html",              // product rule hit
    "/en/3-clothes",                      // category rule hit
    "/en/12-blue-shirt-1234567890.html",  // product through the rule, category through fallback
    "/en/content/4-about-us",             // neither: excluded page
    "/en/cart",                           // neither
};

void BM_ProductMatchInfo(benchmark::State& state) {
  const auto route = compileOrDie<ProductRoute>("");
  const std::string_view path = kTypicalPaths[state.range(0)];
  state.SetLabel(std::string(path));
  for (auto _ : state)
    benchmark::DoNotOptimize(route->MatchInfo(path));
}
BENCHMARK(BM_ProductMatchInfo)->DenseRange(0, 4);
// Every request thread shares the compiled route.
BENCHMARK(BM_ProductMatchInfo)->DenseRange(0, 4)->Threads(8)->UseRealTime();

void BM_CategoryMatchInfo(benchmark::State& state) {
  const auto route = compileOrDie<CategoryRoute>("");
  const std::string_view path = kTypicalPaths[state.range(0)];
  state.SetLabel(std::string(path));
  for (auto _ : state)
    benchmark::DoNotOptimize(route->MatchInfo(path));
}
BENCHMARK(BM_CategoryMatchInfo)->DenseRange(0, 4);

void BM_BuildProductPath(benchmark::State& state) {
  const auto route = compileOrDie<ProductRoute>("");
  const ProductURLData data{
      .ID = 12, .Slug = "blue-shirt", .CategoryPath = "men/shirts", .LanguagePrefix = "en"};
  for (auto _ : state)
    benchmark::DoNotOptimize(route->BuildPath(data));
}
BENCHMARK(BM_BuildProductPath);

// A path of "/-" pairs of the given length, ending in "-" (shape 0), in "/" (shape 1: the bare
// "{categories}" and "{category:/}" patterns match it whole) or in "/1-x.html" (shape 2: the rules
// with an ID match it, so the submatch engine walks every byte).
std::string hostilePath(std::size_t bytes, std::int64_t shape) {
  std::string path;
  path.reserve(bytes + 16);
  while (path.size() + 2 <= bytes)
    path += "/-";
  if (shape == 1)
    path += '/';
  if (shape == 2)
    path += "/1-x.html";
  return path;
}

std::string shapeLabel(std::int64_t shape) {
  if (shape == 0)
    return " /-/..-";
  return shape == 1 ? " /-/.../" : " /-/../1-x.html";
}

constexpr std::string_view kHostileRules[] = {
    "{categories}",
    "{category:/}",
    "{categories}{id}-{rewrite}.html",
    "{category:/}{id}-{rewrite}.html",
};

// The whole MatchInfo on a category route (rule, then fallback).
void BM_HostileMatchInfo(benchmark::State& state) {
  const auto route = compileOrDie<CategoryRoute>(kHostileRules[state.range(0)]);
  const std::string path = hostilePath(static_cast<std::size_t>(state.range(1)), state.range(2));
  state.SetLabel(std::string(kHostileRules[state.range(0)]) + shapeLabel(state.range(2)));
  for (auto _ : state)
    benchmark::DoNotOptimize(route->MatchInfo(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_HostileMatchInfo)
    ->ArgsProduct({{0, 1, 2, 3}, {256 << 10, 1 << 20}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The engine alone on the compiled pattern with every group extracted, which is the work a rule
// without an ID group would cost if it were run.
void BM_HostilePattern(benchmark::State& state) {
  auto compiled = compileRouteRule(kHostileRules[state.range(0)], "/", RouteKind::kCategory);
  if (!compiled)
    std::abort();
  const re2::RE2& re = *(*compiled)->Regex;
  const std::string path = hostilePath(static_cast<std::size_t>(state.range(1)), state.range(2));
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  state.SetLabel(std::string(kHostileRules[state.range(0)]) + shapeLabel(state.range(2)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        re.Match(path, 0, path.size(), RE2::ANCHOR_BOTH, sub.data(), static_cast<int>(sub.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_HostilePattern)
    ->ArgsProduct({{0, 1}, {256 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::routes

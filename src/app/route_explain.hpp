#pragma once

// `tessary route explain`, the operator's view of routing: how each given path is matched, who would answer it and whether
// the server owns it, with the rules that decided.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "routes/route.hpp"
#include "routes/service.hpp"

namespace tessary::app {

using routes::CategoryMatch;
using routes::CategoryRoute;
using routes::ProductMatch;
using routes::ProductRoute;
using routes::RouteMatcher;

/// The arguments of `route explain`: a rule given on the command line replaces the stored one.
struct ExplainRequest {
  std::optional<std::string> ProductRule;
  std::optional<std::string> CategoryRule;
  std::vector<std::string> Paths;
};

/// Parses `[--product-rule R] [--category-rule R] [--] PATH...` (also --name=R). Options come
/// before the paths. Errors are usage messages.
[[nodiscard]] Result<ExplainRequest> ParseExplainArgs(std::span<const std::string_view> args);

/// True when a rule has to be read from the shop's database.
[[nodiscard]] bool NeedsDatabase(const ExplainRequest& request) noexcept;

/// The compiled routes and the ownership matcher built from them, as at start.
struct ExplainRoutes {
  std::shared_ptr<const ProductRoute> Product;
  std::shared_ptr<const CategoryRoute> Category;
  std::shared_ptr<const RouteMatcher> Owner;
};

/// Compiles the given rules and loads the others through `service`, product first. Errors carry
/// the start-up wording: "load product route rule: ..." or "load category route rule: ...".
[[nodiscard]] boost::asio::awaitable<Result<ExplainRoutes>> LoadExplainRoutes(
    ExplainRequest request, const routes::Service& service);

/// Who answers a GET for a path with these matches: "tessary" (product page),
/// "tessary-category" (category page) or "prestashop" (passed to the shop).
[[nodiscard]] std::string_view DispatchOwner(const std::optional<ProductMatch>& product,
                                             const std::optional<CategoryMatch>& category) noexcept;

/// One compact JSON object (no newline) describing `path`, a decoded URL path.
[[nodiscard]] std::string ExplainPath(const ExplainRoutes& routes, std::string_view path);

/// Where the shop's rules are read from when the command line does not give them.
struct ExplainSettings {
  std::string DBDialect;
  std::string DBDSN;
  std::string TablePrefix;
};

/// What the command prints and its exit status.
struct ExplainResult {
  int Status = 0;
  std::string Stdout;
  std::string Stderr;
};

/// The whole command after its arguments are parsed and its settings loaded: opens the shop's
/// database only when a rule must be read from it ("open prestashop db: ..." on failure), loads
/// the routes as start-up does, and prints one line per path. Failures give status 1 and one
/// line on standard error.
[[nodiscard]] boost::asio::awaitable<ExplainResult> RunExplain(ExplainRequest request,
                                                               ExplainSettings settings);

}  // namespace tessary::app

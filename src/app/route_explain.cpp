/*
 * Shows which owner the dispatcher's rules would give to each path. ParseExplainArgs splits the
 * words into rule overrides and paths, LoadExplainRoutes compiles the given rules and loads the
 * others from the shop's database, and ExplainPath writes one JSON line per path. RunExplain ties
 * these together and opens the database only when a rule is missing. Once the routes are loaded,
 * matching needs no database, so the connection is closed before the first path is looked at.
 */
#include "app/route_explain.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "store/db.hpp"

namespace tessary::app {

using routes::Service;

namespace {

constexpr std::string_view kProductOption = "--product-rule";
constexpr std::string_view kCategoryOption = "--category-rule";

// Writes the comma, key and colon, and leaves the value to the caller, since values here may be
// strings, numbers or booleans. A size of 1 means that only the opening brace has been written.
void appendField(std::string& out, std::string_view key) {
  if (out.size() > 1)
    out.push_back(',');
  text::AppendJSONString(out, key);
  out.push_back(':');
}

}  // namespace

Result<ExplainRequest> ParseExplainArgs(std::span<const std::string_view> args) {
  ExplainRequest request;
  // Shared by both loops: the first stops at the first path and the second takes everything from
  // there on. An option placed after a path is therefore taken as a path itself.
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Skips the marker itself, so that paths beginning with "-" can follow it.
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" counts as a path, not as an option.
    if (!arg.starts_with('-') || arg == "-")
      break;
    std::optional<std::string>* target = nullptr;
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Splits at the first "=" only, so a rule may contain more of them: "--product-rule=a=b" gives
    // the rule "a=b".
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    if (name == kProductOption) {
      target = &request.ProductRule;
    } else if (name == kCategoryOption) {
      target = &request.CategoryRule;
    } else {
      return Fail(fmt::format("unknown option {}", name));
    }
    // An inline value counts even when empty, as in "--product-rule=". Otherwise the next word is
    // taken as the rule, whatever it looks like, and ++i keeps it from being parsed again.
    if (inlineValue) {
      *target = std::string(*inlineValue);
    } else if (i + 1 < args.size()) {
      *target = std::string(args[++i]);
    } else {
      return Fail(fmt::format("option {} needs a rule", name));
    }
  }
  for (; i < args.size(); ++i)
    request.Paths.emplace_back(args[i]);
  if (request.Paths.empty())
    return Fail("no path given");
  return request;
}

// Must agree with LoadExplainRoutes, which calls the service for exactly the rules that are absent
// here.
bool NeedsDatabase(const ExplainRequest& request) noexcept {
  return !request.ProductRule || !request.CategoryRule;
}

// Takes the request by value, so the coroutine owns its rules across the awaits. The service is
// held by reference and must outlive the await.
boost::asio::awaitable<Result<ExplainRoutes>> LoadExplainRoutes(ExplainRequest request,
                                                                const Service& service) {
  ExplainRoutes routes;
  // Without an override this holds a successful null, which lets the next test tell "still to be
  // loaded" from a rule that failed to compile.
  Result<std::shared_ptr<const ProductRoute>> product =
      request.ProductRule ? routes::CompileProductRoute(*request.ProductRule)
                          : Result<std::shared_ptr<const ProductRoute>>(nullptr);
  if (product && !request.ProductRule)
    product = co_await service.LoadProductRoute();
  if (!product)
    co_return std::unexpected(product.error().Wrap("load product route rule"));

  Result<std::shared_ptr<const CategoryRoute>> category =
      request.CategoryRule ? routes::CompileCategoryRoute(*request.CategoryRule)
                           : Result<std::shared_ptr<const CategoryRoute>>(nullptr);
  if (category && !request.CategoryRule)
    category = co_await service.LoadCategoryRoute();
  if (!category)
    co_return std::unexpected(category.error().Wrap("load category route rule"));

  routes.Product = std::move(*product);
  routes.Category = std::move(*category);
  routes.Owner = routes::CombineMatchers({routes.Product, routes.Category});
  co_return routes;
}

// Goes by the matches alone and tests the product first, so a path that fits both rules belongs to
// the product page, in the same order as the GET dispatcher.
std::string_view DispatchOwner(const std::optional<ProductMatch>& product,
                               const std::optional<CategoryMatch>& category) noexcept {
  if (product)
    return "tessary";
  if (category)
    return "tessary-category";
  return "prestashop";
}

// Every field is written for every path: without a match the id is 0 and the slug empty, so the
// match flag is what tells a miss from a real value.
std::string ExplainPath(const ExplainRoutes& routes, std::string_view path) {
  const std::optional<ProductMatch> product = MatchInfo(routes.Product.get(), path);
  const std::optional<CategoryMatch> category = MatchInfo(routes.Category.get(), path);
  const bool owned = routes.Owner && routes.Owner->Owns(path);

  std::string out = "{";
  appendField(out, "path");
  text::AppendJSONString(out, path);
  appendField(out, "product_match");
  out += product ? "true" : "false";
  appendField(out, "product_id");
  out += fmt::format("{}", product ? product->ID : 0);
  appendField(out, "product_slug");
  text::AppendJSONString(out, product ? std::string_view(product->Slug) : std::string_view());
  appendField(out, "category_match");
  out += category ? "true" : "false";
  appendField(out, "category_id");
  out += fmt::format("{}", category ? category->ID : 0);
  appendField(out, "category_slug");
  text::AppendJSONString(out, category ? std::string_view(category->Slug) : std::string_view());
  appendField(out, "owner");
  text::AppendJSONString(out, DispatchOwner(product, category));
  appendField(out, "owned");
  out += owned ? "true" : "false";
  appendField(out, "product_rule");
  // A null route stands for the default rule, so the default's text is printed in its place.
  text::AppendJSONString(
      out, routes.Product ? std::string_view(routes.Product->Rule()) : routes::kDefaultProductRule);
  appendField(out, "category_rule");
  text::AppendJSONString(
      out, routes.Category ? std::string_view(routes.Category->Rule()) : routes::kDefaultCategoryRule);
  out.push_back('}');
  return out;
}

boost::asio::awaitable<ExplainResult> RunExplain(ExplainRequest request, ExplainSettings settings) {
  std::shared_ptr<store::DB> db;
  if (NeedsDatabase(request)) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto opened = co_await store::OpenPresta(executor, settings.DBDialect, settings.DBDSN);
    if (!opened) {
      co_return ExplainResult{.Status = 1,
                              .Stderr = opened.error().Wrap("open prestashop db").Message() + "\n"};
    }
    db = std::move(*opened);
  }
  // With both rules given, db is still null here. That works because LoadExplainRoutes then never
  // calls the service.
  const Service service = routes::NewService(db, settings.TablePrefix);
  // Copied before the request is moved into the call below, because the paths are needed after it.
  const std::vector<std::string> paths = request.Paths;
  Result<ExplainRoutes> routes = co_await LoadExplainRoutes(std::move(request), service);
  // Placed before the error check so that a failed load closes the connection too.
  if (db)
    (void)db->Close();  // the command is done with it either way
  if (!routes)
    co_return ExplainResult{.Status = 1, .Stderr = routes.error().Message() + "\n"};

  ExplainResult result;
  for (const std::string& path : paths) {
    result.Stdout += ExplainPath(*routes, path);
    result.Stdout += '\n';
  }
  co_return result;
}

}  // namespace tessary::app

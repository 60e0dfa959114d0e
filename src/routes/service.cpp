/*
 * Reads the product and category rules from the shop's configuration table and compiles them into
 * routes. Both loaders take the same path: they pass a key and a default to loadRouteRule, await
 * the rule text, and return whatever the compile function makes of it. A failed query ends a load
 * before compiling, whereas a missing row just selects the default.
 */
#include "routes/service.hpp"

#include <utility>
#include <vector>

#include "common/text.hpp"
#include "routes/rule.hpp"
#include "store/db.hpp"

namespace tessary::routes {

Service::Service(std::shared_ptr<store::DB> db, std::string prefix)
    : db_(std::move(db)), prefix_(std::move(prefix)) {}

Service NewService(std::shared_ptr<store::DB> db, std::string prefix) {
  return Service(std::move(db), std::move(prefix));
}

boost::asio::awaitable<Result<std::string>> Service::loadRouteRule(std::string key,
                                                                   std::string defaultRule) const {
  if (!db_)
    co_return defaultRule;
  std::vector<store::Param> params;
  params.emplace_back(std::move(key));
  // A table name cannot be a bound parameter, so the prefix is joined into the text while the key
  // is bound.
  const std::string sql = "SELECT value FROM " + prefix_ + "configuration WHERE name = ? LIMIT 1";
  Result<store::Rows> rows = co_await db_->Query(sql, std::move(params));
  if (!rows)
    co_return std::unexpected(std::move(rows.error()));
  if (rows->Empty())
    co_return defaultRule;
  const std::string* value = rows->Cell(0, "value");
  // Trimming only decides whether the value is blank; the returned text keeps its outer white
  // space.
  if (value == nullptr || text::TrimSpace(*value).empty())
    co_return defaultRule;
  co_return *value;
}

boost::asio::awaitable<Result<std::shared_ptr<const ProductRoute>>> Service::LoadProductRoute()
    const {
  Result<std::string> rule =
      co_await loadRouteRule(std::string(kProductRuleKey), std::string(kDefaultProductRule));
  if (!rule)
    co_return std::unexpected(std::move(rule.error()));
  co_return CompileProductRoute(*rule);
}

boost::asio::awaitable<Result<std::shared_ptr<const CategoryRoute>>> Service::LoadCategoryRoute()
    const {
  Result<std::string> rule =
      co_await loadRouteRule(std::string(kCategoryRuleKey), std::string(kDefaultCategoryRule));
  if (!rule)
    co_return std::unexpected(std::move(rule.error()));
  co_return CompileCategoryRoute(*rule);
}

}  // namespace tessary::routes

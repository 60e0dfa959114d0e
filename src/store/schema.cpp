#include "store/schema.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "common/text.hpp"

namespace tessary::store {
namespace {

// type, nullable and auto_increment are compared with what the server reports, while definition is
// the SQL that brings the column there. Both must describe the same column, or each run would
// issue the MODIFY again.
struct ColumnModel {
  std::string_view name;
  std::string_view type;  // as normalizeType gives it
  bool nullable;
  bool auto_increment;
  std::string_view definition;
};

constexpr std::array<ColumnModel, 3> kColumns{{
    {"id", "bigint unsigned", false, true, "`id` bigint unsigned NOT NULL AUTO_INCREMENT"},
    {"key", "varchar(191)", true, false, "`key` varchar(191) NULL"},
    {"enabled", "tinyint(1)", true, false, "`enabled` boolean NULL"},
}};

constexpr std::string_view kIndex = "idx_feature_flags_key";

// Integer display widths carry no meaning (and newer servers omit them), except tinyint(1),
// which is how a boolean column is shown.
std::string normalizeType(std::string_view column_type) {
  std::string t = text::ToLowerASCII(column_type);
  for (std::string_view base : {"bigint", "int", "smallint", "mediumint"}) {
    if (t.starts_with(base) && t.size() > base.size() && t[base.size()] == '(') {
      // With "bigint(20) unsigned", base has 6 characters and close is 9, so 4 characters go and
      // "bigint unsigned" remains.
      auto close = t.find(')', base.size());
      if (close != std::string::npos) {
        t.erase(base.size(), close - base.size() + 1);
      }
      break;
    }
  }
  return t;
}

// The statements that bring the table in line with the model: its creation when it is missing,
// the changes to an existing one, none when it is in line.
boost::asio::awaitable<Result<std::vector<std::string>>> pendingChanges(DB& db) {
  auto columns = co_await db.Query(
      "SELECT COLUMN_NAME AS name, COLUMN_TYPE AS type, IS_NULLABLE AS nullable, EXTRA AS extra "
      "FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'feature_flags'");
  if (!columns) {
    co_return std::unexpected(columns.error());
  }
  if (columns->Size() == 0) {  // every table has a column: there is none
    co_return std::vector<std::string>{
        "CREATE TABLE `feature_flags` (`id` bigint unsigned NOT NULL AUTO_INCREMENT, "
        "`key` varchar(191) NULL, `enabled` boolean NULL, PRIMARY KEY (`id`), "
        "UNIQUE INDEX `idx_feature_flags_key` (`key`))"};
  }
  auto indexes = co_await db.Query(
      "SELECT DISTINCT INDEX_NAME AS name FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'feature_flags'");
  if (!indexes) {
    co_return std::unexpected(indexes.error());
  }
  auto has_index = [&](std::string_view name) {
    for (std::size_t i = 0; i < indexes->Size(); ++i) {
      if (text::ToLowerASCII(indexes->String(i, "name")) == text::ToLowerASCII(name)) {
        return true;
      }
    }
    return false;
  };

  std::vector<std::string> changes;
  for (const ColumnModel& model : kColumns) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < columns->Size(); ++i) {
      if (text::ToLowerASCII(columns->String(i, "name")) == model.name) {
        found = i;
        break;
      }
    }
    if (!found) {
      std::string add = "ALTER TABLE `feature_flags` ADD COLUMN " + std::string(model.definition);
      if (model.auto_increment) {
        add += " PRIMARY KEY";
      }
      changes.push_back(std::move(add));
      continue;
    }
    bool same = normalizeType(columns->String(*found, "type")) == model.type &&
                (columns->String(*found, "nullable") == "YES") == model.nullable &&
                (text::ToLowerASCII(columns->String(*found, "extra")).find("auto_increment") !=
                 std::string::npos) == model.auto_increment;
    if (!same) {
      std::string modify =
          "ALTER TABLE `feature_flags` MODIFY COLUMN " + std::string(model.definition);
      // AUTO_INCREMENT needs a key on the column.
      if (model.auto_increment && !has_index("PRIMARY")) {
        modify += ", ADD PRIMARY KEY (`id`)";
      }
      changes.push_back(std::move(modify));
    }
  }
  if (!has_index(kIndex)) {
    changes.push_back("CREATE UNIQUE INDEX `idx_feature_flags_key` ON `feature_flags` (`key`)");
  }

  co_return changes;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> MigrateFeatureFlags(DB& db) {
  std::vector<std::string> applied;
  // A second server starting on the same database at the same moment may make a change first,
  // and this one's then fails (the table exists, a duplicate column or index name): what is left
  // is looked at again, with one change fewer each time that is the reason. A change that fails
  // for another reason fails each time, and its error stands.
  constexpr std::size_t kLooks = kColumns.size() + 3;  // the table, each column, the index, none
  for (std::size_t look = 1;; ++look) {
    auto changes = co_await pendingChanges(db);
    if (!changes) {
      co_return std::unexpected(changes.error());
    }
    std::optional<Error> failed;
    for (std::string& sql : *changes) {
      auto done = co_await db.Exec(sql);
      if (!done) {
        failed = done.error();
        break;
      }
      applied.push_back(std::move(sql));
    }
    if (!failed) {
      co_return applied;
    }
    if (look == kLooks) {
      co_return std::unexpected(*failed);
    }
  }
}

}  // namespace tessary::store

#pragma once

// The application database's one table, kept in line with its model.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "store/db.hpp"

namespace tessary::store {

/// Brings "feature_flags" in line with the model: id BIGINT UNSIGNED AUTO_INCREMENT primary key,
/// `key` VARCHAR(191) NULL with the unique index "idx_feature_flags_key", enabled BOOLEAN NULL.
/// Creates the table when missing; otherwise adds missing columns and the index and changes a
/// column whose definition differs. Never drops anything. Returns the statements it ran (none
/// when the table already matches).
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> MigrateFeatureFlags(DB& db);

}  // namespace tessary::store

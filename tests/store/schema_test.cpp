// The application table brought in line with its model.

#include "store/schema.hpp"

#include <future>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace tessary::store {
namespace {

using testing::MustOpen;
using testsupport::CreateDatabase;
using testsupport::ExecSQL;
using testsupport::QuerySQL;
using testsupport::TestDatabase;

struct ColumnInfo {
  std::string type, nullable, extra, key;
  // Compares every field as text, so two columns are equal only if type, nullability, extra and
  // key all match.
  bool operator==(const ColumnInfo&) const = default;
};

// Keyed by column name, so callers look columns up whatever their order, and a column outside the
// model does no harm. A table that doesn't exist gives an empty map.
std::map<std::string, ColumnInfo> Columns(const TestDatabase& tdb) {
  std::map<std::string, ColumnInfo> out;
  for (auto& r : QuerySQL(tdb,
                          "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA, COLUMN_KEY "
                          "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND TABLE_NAME = 'feature_flags'")) {
    out[r[0].value()] = ColumnInfo{r[1].value(), r[2].value(), r[3].value(), r[4].value()};
  }
  return out;
}

// The model as the server reports it.
void ExpectModel(const TestDatabase& tdb) {
  auto cols = Columns(tdb);
  // These must stop the function on failure: operator[] below would insert an empty entry for a
  // missing column and hide the real cause. ASSERT returns from this helper only, so the calling
  // test carries on.
  ASSERT_TRUE(cols.contains("id"));
  ASSERT_TRUE(cols.contains("key"));
  ASSERT_TRUE(cols.contains("enabled"));
  // Only the two ends are checked because servers differ on the display width: both "bigint(20)
  // unsigned" and "bigint unsigned" pass.
  EXPECT_TRUE(cols["id"].type.starts_with("bigint")) << cols["id"].type;
  EXPECT_TRUE(cols["id"].type.ends_with("unsigned")) << cols["id"].type;
  EXPECT_EQ(cols["id"].nullable, "NO");
  EXPECT_EQ(cols["id"].extra, "auto_increment");
  EXPECT_EQ(cols["id"].key, "PRI");
  EXPECT_EQ(cols["key"].type, "varchar(191)");
  EXPECT_EQ(cols["key"].nullable, "YES");
  EXPECT_EQ(cols["enabled"].type, "tinyint(1)");
  EXPECT_EQ(cols["enabled"].nullable, "YES");
  auto index = QuerySQL(tdb,
                        "SELECT NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
                        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'feature_flags' "
                        "AND INDEX_NAME = 'idx_feature_flags_key'");
  // STATISTICS has one row per indexed column, so a single row means the index covers one column.
  // A missing index gives zero rows and stops here, before index[0] is read.
  ASSERT_EQ(index.size(), 1u);
  // NON_UNIQUE is "0" for a unique index.
  EXPECT_EQ(index[0][0].value(), "0");
  EXPECT_EQ(index[0][1].value(), "key");
}

// SHOW CREATE TABLE returns one row holding the table name and then the statement, hence cell 1.
std::string CreateStatement(const TestDatabase& tdb) {
  return QuerySQL(tdb, "SHOW CREATE TABLE feature_flags")[0][1].value();
}

// Takes the shared_ptr by value, so the coroutine itself keeps the DB alive while the migration
// works on a reference to it.
asio::awaitable<Result<std::vector<std::string>>> Migrate(std::shared_ptr<DB> db) {
  co_return co_await MigrateFeatureFlags(*db);
}

TEST(FeatureFlags, FreshDatabaseGetsTheTableAndASecondOpenChangesNothing) {
  auto tdb = CreateDatabase("fresh");
  auto db = MustOpen(tdb.unix_dsn, false);
  ExpectModel(tdb);
  ExecSQL(tdb, "INSERT INTO feature_flags (`key`, enabled) VALUES ('beta', 1)");
  // Taken after the insert, since the statement can include the table's next AUTO_INCREMENT value.
  // Taken before, it could differ from the later one without any schema change.
  std::string created = CreateStatement(tdb);

  auto again = testsupport::RunAsync(Migrate(db));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // An empty list means the migration had nothing to do. The streamed front() is evaluated only
  // when the check fails, so it is never called on an empty list.
  EXPECT_TRUE(again->empty()) << again->front();
  auto reopened = MustOpen(tdb.unix_dsn, false);
  EXPECT_EQ(CreateStatement(tdb), created);
  EXPECT_EQ(QuerySQL(tdb, "SELECT `key`, enabled FROM feature_flags")[0][0].value(), "beta");
}

// Four servers opening the database at once: each must start.
void OpenTogether(const TestDatabase& tdb) {
  // Each future carries the exception's text, or an empty string for a successful open, so one
  // failed open doesn't keep the others from being reported.
  std::vector<std::future<std::string>> opens;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each open its own thread; the default policy could defer them and run
    // them one after another. Capturing tdb by reference holds because every future is waited for
    // below.
    opens.push_back(std::async(std::launch::async, [&tdb]() -> std::string {
      try {
        MustOpen(tdb.unix_dsn, false);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    }));
  }
  for (auto& o : opens)
    EXPECT_EQ(o.get(), "");
}

TEST(FeatureFlags, ServersStartingTogetherOnAFreshDatabaseAllStart) {
  // Each finds no table and creates it; all but the first find it made meanwhile.
  for (int round = 0; round < 5; ++round) {
    // CreateDatabase makes a new name on each call, so every round races on an empty database
    // again.
    auto tdb = CreateDatabase("together");
    OpenTogether(tdb);
    ExpectModel(tdb);
  }
}

TEST(FeatureFlags, ServersStartingTogetherOnAnOldTableAllStart) {
  // Each finds the column and the index missing and adds them; all but the first find them
  // added meanwhile (a duplicate column or index name) and look again.
  for (int round = 0; round < 5; ++round) {
    auto tdb = CreateDatabase("together_old");
    // Lacks both the enabled column and idx_feature_flags_key.
    ExecSQL(tdb,
            "CREATE TABLE feature_flags (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
            "`key` VARCHAR(191) NULL)");
    ExecSQL(tdb, "INSERT INTO feature_flags (`key`) VALUES ('beta')");
    OpenTogether(tdb);
    ExpectModel(tdb);
    EXPECT_EQ(QuerySQL(tdb, "SELECT `key` FROM feature_flags")[0][0].value(), "beta");
  }
}

TEST(FeatureFlags, ExistingTablesAreBroughtInLineWithoutLosingAnything) {
  // The table as it stands before the open, and one row to put in it.
  struct Case {
    const char* name;
    std::string create;
    std::string insert;
  };
  // Every table has a note column that the model lacks, which shows that unknown columns survive.
  // In the second case id goes from int to bigint unsigned, key from varchar(50) NOT NULL to a
  // nullable varchar(191), and enabled from int to tinyint(1). The last case inserts id 1 itself,
  // as its id column has neither a default nor auto_increment.
  const Case cases[] = {
      {"extra column kept with its data",
       "CREATE TABLE feature_flags (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
       "`key` VARCHAR(191) NULL, enabled BOOLEAN NULL, note TEXT NULL, "
       "UNIQUE INDEX idx_feature_flags_key (`key`))",
       "INSERT INTO feature_flags (`key`, enabled, note) VALUES ('beta', 1, 'keep me')"},
      {"differing columns changed",
       "CREATE TABLE feature_flags (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "`key` VARCHAR(50) NOT NULL, enabled INT NULL, note TEXT NULL, "
       "UNIQUE INDEX idx_feature_flags_key (`key`))",
       "INSERT INTO feature_flags (`key`, enabled, note) VALUES ('beta', 1, 'keep me')"},
      {"missing column and index added",
       "CREATE TABLE feature_flags (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
       "`key` VARCHAR(191) NULL, note TEXT NULL)",
       "INSERT INTO feature_flags (`key`, note) VALUES ('beta', 'keep me')"},
      {"id without key made the primary key",
       "CREATE TABLE feature_flags (id BIGINT UNSIGNED NOT NULL, `key` VARCHAR(191) NULL, "
       "enabled BOOLEAN NULL, note TEXT NULL, UNIQUE INDEX idx_feature_flags_key (`key`))",
       "INSERT INTO feature_flags (id, `key`, enabled, note) VALUES (1, 'beta', 1, 'keep me')"},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure, including those raised inside ExpectModel.
    SCOPED_TRACE(c.name);
    auto tdb = CreateDatabase("existing");
    ExecSQL(tdb, c.create);
    ExecSQL(tdb, c.insert);
    auto db = MustOpen(tdb.unix_dsn, false);
    ExpectModel(tdb);
    auto rows = QuerySQL(tdb, "SELECT `key`, note FROM feature_flags");
    // A failure here ends the whole test, so the remaining cases don't run.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value(), "beta");
    EXPECT_EQ(rows[0][1].value(), "keep me");
    // In line now: nothing more to do.
    auto again = testsupport::RunAsync(Migrate(db));
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_TRUE(again->empty()) << again->front();
  }
}

TEST(FeatureFlags, ShopDatabaseIsNeverChanged) {
  auto tdb = CreateDatabase("shop");
  // The only open here that passes true: the database must stay empty, without even feature_flags
  // being created.
  auto db = MustOpen(tdb.unix_dsn, true);
  EXPECT_TRUE(QuerySQL(tdb, "SHOW TABLES").empty());
}

}  // namespace
}  // namespace tessary::store

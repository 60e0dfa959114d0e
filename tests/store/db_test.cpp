// Statements, session settings and opening errors against the private MariaDB.

#include "store/db.hpp"

#include <cstdint>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helpers.hpp"

namespace tessary::store {
namespace {

using testing::Exec;
using testing::MustOpen;
using testing::Query;
using testing::Scalar;
using testsupport::CreateDatabase;
using testsupport::ExecSQL;

// Sends one argument of each kind through a prepared statement and reads it back by label. The
// quotes, backslash and semicolon in the text would show up any splicing of arguments into the
// SQL.
TEST(Statements, BindsEveryParamKind) {
  auto tdb = CreateDatabase("bind");
  // Longer than the smallest cell buffer.
  constexpr std::string_view kBig =
      "12345678901234567890123456789012345.123456789012345678901234567890";
  auto db = MustOpen(tdb.unix_dsn);
  auto rows = Query(db,
                    "SELECT ? AS n, ? AS i, ? AS u, ? AS d, ? AS s, ? AS e, "
                    "CAST(? AS DECIMAL(65,30)) AS big",
                    {nullptr,
                     std::int64_t{-5},
                     std::numeric_limits<std::uint64_t>::max(),
                     1.25,
                     std::string("h\xC3\xA9llo 'q' \"x\" \\ ;"),
                     std::string(),
                     std::string(kBig)});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->Size(), 1u);
  // Cell returns a pointer, and null stands for SQL NULL.
  EXPECT_EQ(rows->Cell(0, "n"), nullptr);
  EXPECT_EQ(rows->String(0, "i"), "-5");
  EXPECT_EQ(rows->Int64(0, "i"), -5);
  // This is 2^64 - 1. Bound or read as a signed number it would come back as -1, so it is compared
  // as text.
  EXPECT_EQ(rows->String(0, "u"), "18446744073709551615");
  EXPECT_DOUBLE_EQ(rows->Double(0, "d"), 1.25);
  EXPECT_EQ(rows->String(0, "s"), "h\xC3\xA9llo 'q' \"x\" \\ ;");
  ASSERT_NE(rows->Cell(0, "e"), nullptr);  // empty text is not NULL
  EXPECT_EQ(*rows->Cell(0, "e"), "");
  // DECIMAL(65,30) leaves 35 digits before the point and 30 after, exactly what kBig has, so all
  // 66 characters must return unrounded.
  EXPECT_EQ(rows->String(0, "big"), kBig);
}

// The same table read through both protocols: prepared (with arguments) and text (without).
TEST(Statements, RowsByLabelWithNullsAndLongText) {
  auto tdb = CreateDatabase("rows");
  ExecSQL(tdb,
          "CREATE TABLE product (id_product INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
          "name VARCHAR(64) NULL, description MEDIUMTEXT NULL, price DECIMAL(20,6) NOT NULL, "
          "date_add DATETIME NULL, active TINYINT(1) NOT NULL DEFAULT 1)");
  auto db = MustOpen(tdb.unix_dsn);

  // 3 * 1024 * 1024 + 17 is 3145745 bytes, which fits MEDIUMTEXT but not a 64 KB TEXT column.
  std::string long_text(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < long_text.size(); i += 997) {
    // Breaks up the run of 'x' so that a lost, repeated or swapped piece makes the comparison
    // fail. The letter moves on by 9 each time (997 % 26): 'a' at 0, 'j' at 997, 's' at 1994.
    long_text[i] = static_cast<char>('a' + i % 26);
  }
  auto first = Exec(db,
                    "INSERT INTO product (name, description, price, date_add) VALUES (?, ?, ?, ?)",
                    {std::string("Shirt"),
                     long_text,
                     std::string("19.990000"),
                     std::string("2024-02-29 13:14:15")});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->last_insert_id, 1u);
  EXPECT_EQ(first->affected_rows, 1u);
  // date_add is not named here, so it falls back to NULL, while name and description are bound as
  // NULL.
  auto second = Exec(db,
                     "INSERT INTO product (name, description, price) VALUES (?, ?, ?)",
                     {nullptr, nullptr, 5.5});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->last_insert_id, 2u);

  // Ends just before the comparison value, so each path can append either a placeholder or a
  // literal 1 and otherwise run the same SQL.
  const std::string select =
      "SELECT id_product, name AS product_name, description, price, date_add, active "
      "FROM product WHERE id_product >= ";
  struct Path {
    const char* name;
    std::string sql;
    std::vector<Param> params;
  };
  const Path paths[] = {
      {"prepared", select + "? ORDER BY id_product", {std::int64_t{1}}},
      {"text", select + "1 ORDER BY id_product", {}},
  };
  // Each path runs its own query, which matters because the Take calls at the end use up the cells
  // of that result.
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    auto rows = Query(db, p.sql, p.params);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    ASSERT_EQ(rows->Size(), 2u);
    // Columns are found by their alias: id_product is 0 and product_name is 1. The underlying name
    // "name" finds nothing.
    EXPECT_EQ(rows->Column("product_name"), std::optional<std::size_t>(1));
    EXPECT_EQ(rows->Column("name"), std::nullopt);
    EXPECT_EQ(rows->Cell(0, "no_such_column"), nullptr);
    EXPECT_EQ(rows->Int64(0, "id_product"), 1);
    EXPECT_EQ(rows->String(0, "product_name"), "Shirt");
    ASSERT_NE(rows->Cell(0, "description"), nullptr);
    EXPECT_EQ(*rows->Cell(0, "description"), long_text);
    EXPECT_EQ(rows->String(0, "price"), "19.990000");
    EXPECT_EQ(rows->String(0, "date_add"), "2024-02-29 13:14:15");
    EXPECT_EQ(rows->String(0, "active"), "1");
    EXPECT_EQ(rows->Cell(1, "product_name"), nullptr);
    EXPECT_EQ(rows->Cell(1, "description"), nullptr);
    EXPECT_EQ(rows->Cell(1, "date_add"), nullptr);
    EXPECT_EQ(rows->OptInt64(1, "date_add"), std::nullopt);
    // 5.5 was bound as a double; the column's six decimals give it this form.
    EXPECT_EQ(rows->String(1, "price"), "5.500000");
    // Take moves a text out: the same value once, then the cell reads as NULL.
    EXPECT_EQ(rows->Take(0, "description"), long_text);
    EXPECT_EQ(rows->Cell(0, "description"), nullptr);
    EXPECT_EQ(rows->Take(0, "description"), "");
    EXPECT_EQ(rows->Take(1, "product_name"), "");
    EXPECT_EQ(rows->Take(0, "no_such_column"), "");
    // Row 2 is one past the end. Like an unknown label or a NULL cell, it gives empty text rather
    // than an error.
    EXPECT_EQ(rows->Take(2, "product_name"), "");
    EXPECT_EQ(rows->Take(0, "product_name"), "Shirt");
  }

  // Both rows still have the default active = 1, so both really change. MariaDB by default counts
  // changed rows, not matched ones, so running the same update again would report 0.
  auto updated = Exec(
      db, "UPDATE product SET active = ? WHERE id_product > ?", {std::int64_t{0}, std::int64_t{0}});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->affected_rows, 2u);
  // Finding no row is a success with an empty result, not an error.
  auto none = Query(db, "SELECT id_product FROM product WHERE id_product = ?", {std::int64_t{99}});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->Empty());
}

TEST(Statements, ErrorsCarryTheServerMessageAndKeepTheConnection) {
  auto tdb = CreateDatabase("errors");
  ExecSQL(tdb, "CREATE TABLE t (id INT PRIMARY KEY)");
  // With one connection at most, every statement below shares it. If an error made the pool
  // replace it, CONNECTION_ID() would differ at the end.
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string id = Scalar(db, "SELECT CONNECTION_ID()");

  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string want;
  };
  // Cases with arguments take the prepared path and those without take the text path, so a missing
  // table is tried on both. The last two have the wrong number of arguments, one too few and one
  // too many.
  const Case cases[] = {
      {"SELECT * FROM missing WHERE id = ?",
       {std::int64_t{1}},
       "Error 1146 (42S02): Table '" + tdb.name + ".missing' doesn't exist"},
      {"SELECT * FROM missing", {}, "Table '" + tdb.name + ".missing' doesn't exist"},
      {"SELEC 1", {}, "Error 1064"},
      {"INSERT INTO t (id) VALUES (?), (?)",
       {std::int64_t{1}, std::int64_t{1}},
       "Duplicate entry '1'"},
      {"SELECT ? + ?", {std::int64_t{1}}, "sql: expected 2 arguments, got 1"},
      {"SELECT 1", {std::int64_t{1}}, "sql: expected 0 arguments, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = Exec(db, c.sql, c.params);
    ASSERT_FALSE(r.has_value());
    // Only a part of the message is compared, so the wording around it may vary.
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // None of those broke the session.
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID()"), id);
  // The two-row INSERT failed on its second value. The first row was valid by itself but must not
  // stay behind.
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM t"), "0");
}

TEST(Statements, PreparedStatementsAreCachedPerConnection) {
  auto tdb = CreateDatabase("cache");
  // The counter read below belongs to the session, and so does the statement cache, so all calls
  // have to share one connection.
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  // This query has no arguments and so goes over the text protocol; reading the counter does not
  // raise it.
  auto prepares = [&] {
    return Scalar(db,
                  "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                  "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'");
  };
  std::string before = prepares();
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Scalar(db, "SELECT ? + 1", {i}), std::to_string(i + 1));
  }
  // Three runs of the same text with 0, 1 and 2 cost a single prepare.
  EXPECT_EQ(std::stoll(prepares()) - std::stoll(before), 1);
  EXPECT_EQ(Scalar(db, "SELECT ? + 2", {std::int64_t{1}}), "3");
  // A different text needs its own prepare, which makes two since the first reading.
  EXPECT_EQ(std::stoll(prepares()) - std::stoll(before), 2);
}

// Statements beyond the per-connection cache are closed on the server, not leaked there.
TEST(Statements, CacheClosesTheOldestBeyondItsLimit) {
  auto tdb = CreateDatabase("evict");
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  // The name is written into the SQL rather than bound, which keeps these readings on the text
  // protocol and out of the statement cache being measured.
  auto status = [&](const char* name) {
    return std::stoll(
        Scalar(db,
               std::string("SELECT VARIABLE_VALUE FROM "
                           "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = '") +
                   name + "'"));
  };
  // Taken before the loop, so that only closes caused by the new statements are counted.
  long long closed_before = status("COM_STMT_CLOSE");
  constexpr int kDistinct = 300;
  for (int i = 0; i < kDistinct; ++i) {
    // The number is part of the SQL text, so each round is a new statement to the cache; only the
    // 1 is bound. For i = 5 the answer is 1 + 5 = 6.
    ASSERT_EQ(Scalar(db, "SELECT ? + " + std::to_string(i), {std::int64_t{1}}),
              std::to_string(i + 1));
  }
  long long closed = status("COM_STMT_CLOSE") - closed_before;
  // If 256 statements may stay cached, at least 300 - 256 = 44 must have been closed. The upper
  // bound allows one close for each distinct statement.
  EXPECT_GE(closed, kDistinct - 256);
  EXPECT_LE(closed, kDistinct);
  // The most recent ones are still cached and usable.
  EXPECT_EQ(Scalar(db, "SELECT ? + 299", {std::int64_t{1}}), "300");
}

// A procedure answers with extra results; they are read off so the session stays in step.
TEST(Statements, ProcedureResultsAreDrained) {
  auto tdb = CreateDatabase("proc");
  ExecSQL(tdb,
          "CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END; "
          "CREATE PROCEDURE echo(IN v INT) BEGIN SELECT v AS a; SELECT v + 1 AS b; END");
  // A single connection makes any unread result hit the very next statement instead of hiding on
  // another connection.
  auto db = MustOpen(tdb.unix_dsn, true, PoolOptions{.max_open = 1, .max_idle = 1});
  std::string id = Scalar(db, "SELECT CONNECTION_ID()");
  // Only the first result set reaches the caller. The second SELECT and the closing status of the
  // CALL still have to be read from the connection before it can take another command.
  auto text = Query(db, "CALL two()");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(text->String(0, "a"), "1");
  // The same over the prepared protocol: the caller sees 41, and the 42 from the second SELECT is
  // dropped.
  auto prepared = Query(db, "CALL echo(?)", {std::int64_t{41}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  EXPECT_EQ(prepared->String(0, "a"), "41");
  // The same id shows that the connection was kept and not quietly replaced.
  EXPECT_EQ(Scalar(db, "SELECT CONNECTION_ID()"), id);
  EXPECT_EQ(Scalar(db, "SELECT ? * 2", {std::int64_t{21}}), "42");
}

// One way of opening a handle and the sql_mode it should end up with. presta picks the shop handle
// or the app handle, and params is appended to the DSN as it stands.
struct ModeCase {
  const char* name;
  bool presta;
  std::string params;
  std::string want_mode;  // "*" for the server default
};

TEST(Sessions, SqlModeAndSessionVariables) {
  auto tdb = CreateDatabase("modes");
  std::string server_default = testsupport::QuerySQL(tdb, "SELECT @@GLOBAL.sql_mode")[0][0].value();
  // With an empty server default, the lax cases and the default case would expect the same value
  // and prove nothing.
  ASSERT_FALSE(server_default.empty());
  // A sql_mode in the DSN wins on either kind of handle. Without one, the shop handle gets an
  // empty mode and the app handle keeps the server's. %27 is an escaped single quote.
  const ModeCase cases[] = {
      {"shop handle is lax", true, "", ""},
      {"app handle keeps the default", false, "", server_default},
      {"shop DSN names its own mode", true, "?sql_mode=%27ANSI_QUOTES%27", "ANSI_QUOTES"},
      {"app DSN may ask for lax", false, "?sql_mode=''", ""},
      {"other variables on the shop handle", true, "?wait_timeout=123&autocommit=1", ""},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = MustOpen(tdb.unix_dsn + c.params, c.presta);
    EXPECT_EQ(Scalar(db, "SELECT @@SESSION.sql_mode"), c.want_mode);
    // Only the case that sets wait_timeout has a known value to compare with.
    if (c.params.find("wait_timeout") != std::string::npos) {
      EXPECT_EQ(Scalar(db, "SELECT @@SESSION.wait_timeout"), "123");
    }
  }

  // What the lax mode is for: an over-long value is cut to fit on the shop handle and refused
  // on the strict one.
  ExecSQL(tdb, "CREATE TABLE connections (http_referer VARCHAR(8) NULL)");
  auto shop = MustOpen(tdb.unix_dsn, true);
  auto app = MustOpen(tdb.unix_dsn, false);
  const std::string referer = "https://example.test/a/long/referer";
  auto lax = Exec(shop, "INSERT INTO connections (http_referer) VALUES (?)", {referer});
  ASSERT_TRUE(lax.has_value()) << lax.error().Message();
  EXPECT_EQ(Scalar(shop, "SELECT http_referer FROM connections"), "https://");
  // On a server whose default is not strict the app handle would cut the value too, so the refusal
  // is checked only where the default includes this mode.
  if (server_default.find("STRICT_TRANS_TABLES") != std::string::npos) {
    auto strict = Exec(app, "INSERT INTO connections (http_referer) VALUES (?)", {referer});
    ASSERT_FALSE(strict.has_value());
    EXPECT_NE(strict.error().Message().find("Data too long"), std::string::npos);
  }
}

TEST(Sessions, TcpMeansTcpEvenForLocalhost) {
  auto tdb = CreateDatabase("tcp");
  // MySQL client libraries on Unix take the host name localhost to mean the local socket, so the
  // second DSN is the one that could silently end up there.
  const std::string dsns[] = {
      tdb.tcp_dsn,
      "root@tcp(localhost:" + std::to_string(tdb.port) + ")/" + tdb.name,
  };
  for (const std::string& dsn : dsns) {
    SCOPED_TRACE(dsn);
    auto db = MustOpen(dsn);
    // Over TCP the server reports the client's address with its port; over the socket,
    // just "localhost".
    std::string host = Scalar(db,
                              "SELECT HOST FROM information_schema.PROCESSLIST "
                              "WHERE ID = CONNECTION_ID()");
    EXPECT_NE(host.find(':'), std::string::npos) << host;
  }
  // The counterpart: a socket connection reports no port, which shows that the colon test above
  // can tell the two apart.
  auto unix_db = MustOpen(tdb.unix_dsn);
  EXPECT_EQ(
      Scalar(unix_db, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()"),
      "localhost");
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Reads back the port that bind chose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Kept bound, never listening, until the process ends: connections are refused, and no other
  // suite's server can take the port meanwhile.
  return ntohs(addr.sin_port);
}

// Gives both openers one signature so that a table can choose between them. The strings are taken
// by value because a coroutine may suspend and outlive the caller's temporaries.
asio::awaitable<Result<std::shared_ptr<DB>>> OpenWith(bool presta,
                                                      std::string dialect,
                                                      std::string dsn) {
  auto ex = co_await asio::this_coro::executor;
  if (presta) {
    co_return co_await OpenPresta(ex, dialect, dsn);
  }
  co_return co_await Open(ex, dialect, dsn);
}

TEST(Open, Failures) {
  auto tdb = CreateDatabase("open");
  struct Case {
    const char* name;
    bool presta;
    std::string dialect;
    std::string dsn;
    std::string want;
  };
  // The port is bound but not listening, so a connection attempt is refused at once instead of
  // waiting for a timeout.
  const std::string closed = "root@tcp(127.0.0.1:" + std::to_string(ClosedPort()) + ")/x";
  // Each row gives the kind of handle, the dialect, the DSN and a text the error must contain.
  // They run from checks made before connecting, through connection and login errors, to
  // statements that fail on a new connection. Names under .invalid are reserved and never resolve.
  const Case cases[] = {
      // The dialect is checked before the DSN is even read.
      {"dialect in capitals", false, "MySQL", "not a dsn", "unsupported app db dialect"},
      {"other dialect", false, "postgres", tdb.unix_dsn, "unsupported app db dialect"},
      {"shop dialect", true, "sqlite", "not a dsn", "unsupported prestashop db dialect"},
      {"empty dialect", true, "", tdb.unix_dsn, "unsupported prestashop db dialect"},
      {"bad dsn", false, "mysql", "root@tcp(127.0.0.1:3306/x", "invalid DSN"},
      {"bad dsn shop", true, "mariadb", "nodb", "invalid DSN: missing the slash"},
      {"unreachable", true, "mariadb", closed, "Error 2002"},
      {"missing socket", true, "mariadb", "root@unix(/nonexistent/mysqld.sock)/x", "Error 2002"},
      {"unknown database", true, "mariadb", tdb.unix_dsn + "_nope", "Unknown database"},
      {"refused login",
       true,
       "mariadb",
       "nobody:secret@unix(" + tdb.socket + ")/" + tdb.name,
       "Access denied"},
      {"bad session variable",
       true,
       "mariadb",
       tdb.unix_dsn + "?no_such_var=1",
       "Unknown system variable"},
      {"name that does not resolve",
       true,
       "mariadb",
       "root@tcp(no-such-host.invalid:3306)/x?timeout=5s",
       "resolve no-such-host.invalid: "},
      // A verified TLS connection to a name: the library looks the name up itself, on the
      // blocking pool; this server speaks no TLS.
      {"verified tls by name",
       true,
       "mariadb",
       "root@tcp(localhost:" + std::to_string(tdb.port) + ")/" + tdb.name + "?tls=true&timeout=5s",
       "Error 2026"},
      // No database selected: the app table cannot be created.
      {"app without database",
       false,
       "mariadb",
       "root@unix(" + tdb.socket + ")/",
       "No database selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = testsupport::RunAsync(OpenWith(c.presta, c.dialect, c.dsn));
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().Message().find(c.want), std::string::npos) << db.error().Message();
  }
  // The shop handle needs no database selected.
  auto shop = testsupport::RunAsync(OpenWith(true, "mysql", "root@unix(" + tdb.socket + ")/"));
  EXPECT_TRUE(shop.has_value()) << shop.error().Message();
}

// The awaitable starts only once co_spawn runs it, after the temporaries it was made from are
// gone (a sanitizer build reports a use after free if the text was not kept).
TEST(Statements, TextArgumentsMayBeTemporaries) {
  auto tdb = CreateDatabase("temps");
  asio::io_context ctx;
  std::shared_ptr<DB> db;
  // The optional tells whether the completion handler ran at all; the Result inside tells whether
  // the query succeeded.
  std::optional<Result<Rows>> rows;
  asio::co_spawn(
      ctx,
      OpenPresta(ctx.get_executor(), std::string("maria") + "db", std::string(tdb.unix_dsn)),
      [&](std::exception_ptr, Result<std::shared_ptr<DB>> r) {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        db = *r;
      });
  // Returns once the opening coroutine has finished and no work is left.
  ctx.run();
  // A failed ASSERT in the handler leaves only the handler, so the test has to check here before
  // it uses db.
  ASSERT_TRUE(db);
  // An io_context that ran out of work is stopped, and a second run() would return at once without
  // this.
  ctx.restart();
  // The SQL is too long for a string's inline buffer, so it lives on the heap and is freed at the
  // end of this statement, before run() starts the coroutine.
  asio::co_spawn(ctx,
                 db->Query(std::string("SELECT ? AS v, '") + std::string(40, 'x') + "' AS w",
                           {std::int64_t{7}}),
                 [&](std::exception_ptr, Result<Rows> r) { rows = std::move(r); });
  ctx.run();
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->has_value()) << (*rows).error().Message();
  EXPECT_EQ((*rows)->String(0, "v"), "7");
  EXPECT_EQ((*rows)->String(0, "w"), std::string(40, 'x'));
}

TEST(Open, ClosedHandleRefusesStatements) {
  auto tdb = CreateDatabase("close");
  auto db = MustOpen(tdb.unix_dsn);
  // Shows that the handle worked before it was closed, so the refusal below can only come from
  // Close.
  EXPECT_EQ(Scalar(db, "SELECT 1"), "1");
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(db->Stats().open, 0u);
  // A query after Close must fail with this error and not open a new connection.
  auto r = Query(db, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
}

}  // namespace
}  // namespace tessary::store

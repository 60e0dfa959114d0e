/*
 * Checks how connection strings and durations are parsed, using tables of inputs. Accepted strings
 * are compared field by field, which also pins the defaults for parts left out. Rejected ones must
 * give an error that names the cause. Each table row is traced by its text, so a failure shows
 * which input it came from.
 */
#include "store/dsn.hpp"

#include <gtest/gtest.h>

namespace tessary::store {
namespace {

using namespace std::chrono_literals;

// A connection string, followed by the fields it should parse into.
struct Case {
  std::string_view text;
  DSN::Net net;
  std::string host;
  std::uint16_t port;
  std::string socket;
  std::string user;
  std::string password;
  std::string database;
};

TEST(ParseDSN, Locations) {
  // The empty string gives all defaults, although text without a slash is otherwise an error. In
  // "u:p@ss:w/rd@tcp(h:1)/d" the last slash starts the database d, the last '@' ends the password
  // and the first ':' ends the user. Brackets around an IPv6 host are dropped, and %2D in a
  // database name is decoded.
  const Case cases[] = {
      {"", DSN::Net::TCP, "127.0.0.1", 3306, "", "", "", ""},
      {"root@unix(/run/db/mysqld.sock)/shop",
       DSN::Net::Unix,
       "127.0.0.1",
       3306,
       "/run/db/mysqld.sock",
       "root",
       "",
       "shop"},
      {"u:p@tcp(db.internal:3307)/shop", DSN::Net::TCP, "db.internal", 3307, "", "u", "p", "shop"},
      {"u:p@tcp(localhost)/shop", DSN::Net::TCP, "localhost", 3306, "", "u", "p", "shop"},
      {"u@tcp([::1]:3310)/d", DSN::Net::TCP, "::1", 3310, "", "u", "", "d"},
      {"u@tcp([::1])/d", DSN::Net::TCP, "::1", 3306, "", "u", "", "d"},
      {"u@tcp/d", DSN::Net::TCP, "127.0.0.1", 3306, "", "u", "", "d"},
      {"u@/d", DSN::Net::TCP, "127.0.0.1", 3306, "", "u", "", "d"},
      {"/", DSN::Net::TCP, "127.0.0.1", 3306, "", "", "", ""},
      {"u:@tcp(h:1)/", DSN::Net::TCP, "h", 1, "", "u", "", ""},
      // The password runs to the last '@' and may hold ':', '@' and '/'.
      {"u:p@ss:w/rd@tcp(h:1)/d", DSN::Net::TCP, "h", 1, "", "u", "p@ss:w/rd", "d"},
      {"u@tcp(h:1)/my%2Ddb", DSN::Net::TCP, "h", 1, "", "u", "", "my-db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = ParseDSN(c.text);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
    EXPECT_EQ(dsn->net, c.net);
    // Only the fields of the chosen network are compared; the host and port in the Unix row are
    // not checked.
    if (c.net == DSN::Net::TCP) {
      EXPECT_EQ(dsn->host, c.host);
      EXPECT_EQ(dsn->port, c.port);
    } else {
      EXPECT_EQ(dsn->socket, c.socket);
    }
    EXPECT_EQ(dsn->user, c.user);
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->database, c.database);
  }
}

TEST(ParseDSN, Parameters) {
  auto dsn = ParseDSN(
      "u:p@tcp(h:3306)/shop?charset=utf8mb4,utf8&parseTime=true&loc=UTC&timeout=5s"
      "&readTimeout=500ms&writeTimeout=1m30s&sql_mode=%27%27&time_zone=%27%2B00:00%27"
      "&wait_timeout=60&collation=utf8mb4_unicode_ci&clientFoundRows=1&tls=skip-verify");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
  // Of the list "utf8mb4,utf8" the first entry is kept.
  EXPECT_EQ(dsn->charset, "utf8mb4");
  EXPECT_EQ(dsn->collation, "utf8mb4_unicode_ci");
  EXPECT_TRUE(dsn->client_found_rows);
  EXPECT_EQ(dsn->tls, DSN::TLS::SkipVerify);
  EXPECT_EQ(dsn->timeout, 5s);
  EXPECT_EQ(dsn->read_timeout, 500ms);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(dsn->write_timeout, 90s);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // Parameters the parser has no field for become session variables, in the order written. Values
  // are percent-decoded but keep their SQL quotes: %27%2B00:00%27 becomes '+00:00'. parseTime and
  // loc are accepted without ending up here.
  EXPECT_EQ(dsn->session_vars,
            (Vars{{"sql_mode", "''"}, {"time_zone", "'+00:00'"}, {"wait_timeout", "60"}}));
  // The lookup ignores case.
  EXPECT_TRUE(dsn->HasSessionVar("SQL_MODE"));
  EXPECT_FALSE(dsn->HasSessionVar("autocommit"));

  // Quotes may also be written unescaped, with the same result as %27%27.
  auto plain = ParseDSN("u@tcp(h)/d?sql_mode=''");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->session_vars, (Vars{{"sql_mode", "''"}}));
}

TEST(ParseDSN, Errors) {
  // Each input breaks one rule: 99999 is above the highest port, 65535, and ::1 needs brackets
  // because its colons look like a port separator. "%2" is cut short and "%zz" is not hex.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nodb", "missing the slash"},
      {"u@tcp(h:1/d", "not terminated"},
      {"u@tcp(h:1)x/d", "escape a param value"},
      {"u@pipe(h)/d", "unknown network \"pipe\""},
      {"u@tcp(h:99999)/d", "bad port"},
      {"u@tcp(h:x)/d", "bad port"},
      {"u@tcp(h:)/d", "empty port"},
      {"u@tcp(::1)/d", "brackets"},
      {"u@tcp(h)/d?parseTime=maybe", "invalid bool value for parseTime"},
      {"u@tcp(h)/d?loc=", "empty loc"},
      {"u@tcp(h)/d?clientFoundRows=2", "invalid bool value for clientFoundRows"},
      {"u@tcp(h)/d?timeout=5", "missing unit"},
      {"u@tcp(h)/d?readTimeout=fast", "invalid duration"},
      {"u@tcp(h)/d?writeTimeout=5y", "unknown unit"},
      {"u@tcp(h)/d?timeout=-1s", "negative duration"},
      {"u@tcp(h)/d?sql_mode=%2", "bad percent escape"},
      {"u@tcp(h)/d?sql_mode=%zz", "bad percent escape"},
      {"u@tcp(h)/d?noequals", "lacks '='"},
      {"u@tcp(h)/d?bad;name=1", "bad parameter name"},
      {"u@tcp(h)/d?sql_mode=", "has no value"},
      {"u@tcp(h)/d?charset=utf8;drop", "bad charset"},
      {"u@tcp(h)/d?tls=maybe", "unsupported tls value"},
      // An unescaped '/' in a value moves the database separator.
      {"u@tcp(h)/d?loc=Europe/Paris", "invalid DSN"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDSN(text);
    ASSERT_FALSE(dsn.has_value());
    // All parse errors share this prefix, whichever part of the string was wrong.
    EXPECT_TRUE(dsn.error().Message().starts_with("invalid DSN: ")) << dsn.error().Message();
    EXPECT_NE(dsn.error().Message().find(want), std::string::npos) << dsn.error().Message();
  }
}

TEST(ParseDuration, Units) {
  // Units add up: 1h2m3s is 3600 + 120 + 3 = 3723 seconds. Only zero may go without a unit.
  // Negative values are fine here, while the DSN parser refuses them for timeouts. The bytes C2 B5
  // are the micro sign in UTF-8.
  const std::pair<std::string_view, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"500ms", 500ms},
      {"1.5s", 1500ms},
      {"1m30s", 90s},
      {"2h", 2h},
      {"250us", 250us},
      {"10ns", 10ns},
      {"1h2m3s", 3723s},
      {"-2s", -2s},
      {".5s", 500ms},
      {"3\xC2\xB5s", 3us},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(*d, want);
  }
  // Covers empty text, a unit without a number, a number without a unit, a doubled point, an inner
  // space and plain letters.
  for (std::string_view bad : {"", "s", "5", "1..5s", "5 s", "abc"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessary::store

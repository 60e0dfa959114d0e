/*
 * Creates throwaway databases on a running test server and runs SQL in them. Server() reads the
 * socket and port from an env file; CreateDatabase connects without a default database, creates
 * the schema and packs its address into a TestDatabase. ExecSQL and QuerySQL each open their own
 * connection from that struct, pass the text to Run and close the connection on return, so session
 * variables, temporary tables and open transactions do not carry over between calls.
 */
#include "support/testdb.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <mysql.h>
#include <unistd.h>

namespace tessary::testsupport {
namespace {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlCloser>;

std::string EnvPath() {
  // A variable that is set but empty counts as unset and falls through to the build tree path.
  if (const char* p = std::getenv("TESSARY_TEST_DB_ENV"); p != nullptr && *p != '\0') {
    return p;
  }
  // Running a test program by hand from the build tree: the fixture's usual place.
  return std::string(TESSARY_BINARY_DIR) + "/testdb/env";
}

// Reads the error state held in the handle, so it must be called while `m` is still open and
// before another client call on it replaces that state.
std::runtime_error ServerError(std::string_view what, MYSQL* m, std::string_view sql = {}) {
  std::string msg(what);
  msg += ": Error ";
  msg += std::to_string(mysql_errno(m));
  msg += ": ";
  msg += mysql_error(m);
  if (!sql.empty()) {
    msg += " [";
    msg += sql;
    msg += "]";
  }
  return std::runtime_error(msg);
}

Conn Connect(const std::string& socket, const char* db) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, so the first connections of several threads must not
  // race to run it.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  Conn m(mysql_init(nullptr));
  if (!m) {
    throw std::runtime_error("mysql_init failed");
  }
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // CLIENT_MULTI_STATEMENTS lets one string hold several statements; the DROP and CREATE pair in
  // CreateDatabase depends on it.
  if (mysql_real_connect(
          m.get(), "localhost", "root", nullptr, db, 0, socket.c_str(), CLIENT_MULTI_STATEMENTS) ==
      nullptr) {
    throw ServerError("connect to test database server at " + socket, m.get());
  }
  return m;
}

// Runs `sql` and drains every result; returns the first result set's rows when asked.
void Run(MYSQL* m,
         std::string_view sql,
         std::vector<std::vector<std::optional<std::string>>>* out) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    throw ServerError("test sql", m, sql);
  }
  // Stays true past statements without a result set, so "SET @a = 1; SELECT @a" still returns the
  // row of the SELECT.
  bool first = true;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res != nullptr) {
      if (first && out != nullptr) {
        unsigned int n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          auto& r = out->emplace_back();
          for (unsigned int i = 0; i < n; ++i) {
            if (row[i] == nullptr) {
              r.emplace_back(std::nullopt);
            } else {
              // The explicit length keeps cells that contain NUL bytes whole.
              r.emplace_back(std::string(row[i], lengths[i]));
            }
          }
        }
      }
      first = false;
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      // A null result is normal for statements such as INSERT, which have no fields; with fields
      // expected, it means that fetching the rows failed.
      throw ServerError("test sql result", m, sql);
    }
    // Returns 0 when another result follows, -1 at the end and a positive value on error. A
    // failure in the second or a later statement shows up only here.
    int next = mysql_next_result(m);
    if (next > 0) {
      throw ServerError("test sql", m, sql);
    }
    if (next < 0) {
      return;
    }
  }
}

}  // namespace

TestServer Server() {
  std::string path = EnvPath();
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("test database env file " + path +
                             " not readable (is the CTest fixture \"mariadb\" running?)");
  }
  TestServer s;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "TESSARY_TEST_DB_SOCKET") {
      s.socket = value;
    } else if (key == "TESSARY_TEST_DB_PORT") {
      s.port = std::stoi(value);
    }
  }
  if (s.socket.empty() || s.port == 0) {
    throw std::runtime_error("test database env file " + path + " lacks socket or port");
  }
  return s;
}

TestDatabase CreateDatabase(std::string_view hint) {
  static std::atomic<int> counter{0};
  TestServer server = Server();
  std::string name = "t_";
  // Characters other than letters and digits become underscores, so the name can stand between
  // backticks. The cut at 32 characters leaves room for the two numbers within the server's limit
  // of 64.
  for (char c : hint.substr(0, 32)) {
    unsigned char u = static_cast<unsigned char>(c);
    name += std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '_';
  }
  // The process id separates test programs running at once, the counter separates calls within
  // one. For example, "Cart-Rules" in process 812 gives t_cart_rules_812_0 on the first call.
  name += "_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));

  Conn m = Connect(server.socket, nullptr);
  // Process ids get reused, so a database left by an earlier run may already have this name;
  // dropping it first guarantees an empty one.
  Run(m.get(),
      "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
          "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
      nullptr);

  TestDatabase db;
  db.name = name;
  db.socket = server.socket;
  db.port = server.port;
  db.unix_dsn = "root@unix(" + server.socket + ")/" + name;
  db.tcp_dsn = "root@tcp(127.0.0.1:" + std::to_string(server.port) + ")/" + name;
  return db;
}

void ExecSQL(const TestDatabase& db, std::string_view sql) {
  Conn m = Connect(db.socket, db.name.c_str());
  Run(m.get(), sql, nullptr);
}

std::vector<std::vector<std::optional<std::string>>> QuerySQL(const TestDatabase& db,
                                                              std::string_view sql) {
  Conn m = Connect(db.socket, db.name.c_str());
  std::vector<std::vector<std::optional<std::string>>> rows;
  Run(m.get(), sql, &rows);
  return rows;
}

}  // namespace tessary::testsupport

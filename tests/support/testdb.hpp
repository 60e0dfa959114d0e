#pragma once

// Fresh databases on the private MariaDB that scripts/db starts for a test run (the CTest fixture
// "mariadb"). Its address comes from the env file named by TESSARY_TEST_DB_ENV.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::testsupport {

/// One empty database on the test server; root has no password there.
struct TestDatabase {
  std::string name;
  std::string socket;    ///< unix socket path of the server
  std::string unix_dsn;  ///< "root@unix(SOCKET)/NAME"
  std::string tcp_dsn;   ///< "root@tcp(127.0.0.1:PORT)/NAME"
  int port = 0;
};

/// Creates a database with a name unique to this call (built from `hint`, the process id and a
/// counter; utf8mb4). Throws std::runtime_error when the server is not reachable.
TestDatabase CreateDatabase(std::string_view hint);

/// Runs `sql` (one or more statements separated by ";") in `db` over a blocking connection of its
/// own; throws std::runtime_error carrying the server's message when a statement fails.
void ExecSQL(const TestDatabase& db, std::string_view sql);

/// Runs one query in `db` and returns its rows as text cells (NULL as nullopt); throws like
/// ExecSQL.
std::vector<std::vector<std::optional<std::string>>> QuerySQL(const TestDatabase& db,
                                                              std::string_view sql);

/// The server's socket and port from the env file; throws when the file cannot be read.
struct TestServer {
  std::string socket;
  int port = 0;
};
TestServer Server();

}  // namespace tessary::testsupport

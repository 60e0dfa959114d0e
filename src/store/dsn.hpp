#pragma once

// Data source texts in the common driver form:
//   [user[:password]@][tcp[(host[:port])]|unix[(path)]]/[dbname][?param=value&...]

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tessary::store {

/// A parsed DSN. Durations of zero mean "not given" (the connection layer applies its defaults).
struct DSN {
  enum class Net { TCP, Unix };

  std::string user;
  std::string password;
  Net net = Net::TCP;
  std::string host = "127.0.0.1";  ///< TCP only
  std::uint16_t port = 3306;       ///< TCP only
  std::string socket;              ///< unix only
  std::string database;            ///< empty: none selected

  std::string charset;    ///< first entry of "charset"; empty: the connection default
  std::string collation;  ///< "collation"
  bool client_found_rows = false;
  enum class TLS { Off, Preferred, Verify, SkipVerify };
  TLS tls = TLS::Off;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};

  /// Every other parameter, in DSN order, with percent escapes decoded: set as session variables
  /// ("SET name=value") on each new connection. The value is SQL as written (sql_mode='').
  std::vector<std::pair<std::string, std::string>> session_vars;

  /// True when a session variable of this name (case-insensitive) is set.
  [[nodiscard]] bool HasSessionVar(std::string_view name) const noexcept;
};

/// Parses a DSN; the empty text gives the defaults (TCP 127.0.0.1:3306, no user, no database).
/// Fails with "invalid DSN: ..." naming what is wrong.
[[nodiscard]] Result<DSN> ParseDSN(std::string_view text);

/// Parses a duration like "5s", "500ms", "1m30s", "1.5s" (units ns, us, µs, ms, s, m, h).
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tessary::store

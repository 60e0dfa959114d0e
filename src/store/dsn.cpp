/*
 * Turns a data source text into a DSN and a duration text into nanoseconds. ParseDSN cuts the text
 * at its last slash: the left part gives credentials, network and address, the right part the
 * database name and the parameters, which ParseParam handles one by one in the order written. The
 * helpers fill one shared DSN, so defaults stand until a part replaces them. The first failure
 * ends the parse with an error, so the caller gets no half-filled DSN.
 */
#include "store/dsn.hpp"

#include <cctype>
#include <cmath>
#include <optional>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tessary::store {
namespace {

std::unexpected<Error> Invalid(std::string what) {
  return Fail("invalid DSN: " + what);
}

// Percent escapes only: "+" stays itself, so values like time_zone='+00:00' survive unescaped.
std::optional<std::string> Unescape(std::string_view s) {
  auto decoded = PercentDecode(s);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Session variable names go into SQL text unquoted, so only identifier characters pass.
bool IsVariableName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '_' && c != '.' && c != '@') {
      return false;
    }
  }
  return true;
}

bool IsCharsetName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
      return false;
    }
  }
  return true;
}

// An empty address or host, or an absent port, leaves what dsn already holds: ":3307" keeps the
// default host and "db" the default port. For a Unix socket the whole address is the path.
Result<void> ParseAddress(std::string_view addr, DSN& dsn) {
  if (dsn.net == DSN::Net::Unix) {
    if (!addr.empty()) {
      dsn.socket = std::string(addr);
    }
    return {};
  }
  if (addr.empty()) {
    return {};
  }
  std::string_view host = addr;
  std::string_view port;
  // Brackets set an IPv6 host apart from its port: "[::1]:3307" gives host "::1" and port "3307".
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return Invalid("missing ']' in address \"" + std::string(addr) + "\"");
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Invalid("unexpected text after ']' in address \"" + std::string(addr) + "\"");
      }
      port = rest.substr(1);
      if (port.empty()) {
        return Invalid("empty port in address \"" + std::string(addr) + "\"");
      }
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    // Several colons without brackets are ambiguous: the last part of "::1" could be a port or
    // belong to the address.
    if (addr.find(':') != colon) {
      return Invalid("IPv6 address \"" + std::string(addr) + "\" must be written in brackets");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) {
      return Invalid("empty port in address \"" + std::string(addr) + "\"");
    }
  }
  if (!host.empty()) {
    dsn.host = std::string(host);
  }
  if (!port.empty()) {
    const auto value = text::ParseUint64(port);
    // Checked before the cast, which would otherwise wrap: 65539 would become port 3.
    if (!value || *value == 0 || *value > 65535) {
      return Invalid("bad port \"" + std::string(port) + "\"");
    }
    dsn.port = static_cast<std::uint16_t>(*value);
  }
  return {};
}

// Gives whole milliseconds: "1500us" becomes 2 ms and "100us" becomes 1 ms. A plain "0" passes and
// stays 0, which the DSN reads as not given.
Result<std::chrono::milliseconds> ParseTimeout(std::string_view key, std::string_view value) {
  auto d = ParseDuration(value);
  if (!d) {
    return Invalid(std::string(key) + ": " + d.error().Message());
  }
  if (d->count() < 0) {
    return Invalid(std::string(key) + ": negative duration \"" + std::string(value) + "\"");
  }
  // Round up: a sub-millisecond timeout must not turn into "none".
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

// Only the value is percent-decoded; the key is used as written. The caller has already split at
// "&" and "=", which lets "%26" stand for an ampersand inside a value.
Result<void> ParseParam(std::string_view key, std::string_view raw, DSN& dsn) {
  auto decoded = Unescape(raw);
  if (!decoded) {
    return Invalid("bad percent escape in parameter " + std::string(key));
  }
  const std::string& value = *decoded;
  auto flag = [&](bool& out) -> Result<void> {
    auto b = ParseBool(value);
    if (!b) {
      return Invalid("invalid bool value for " + std::string(key) + ": \"" + value + "\"");
    }
    out = *b;
    return {};
  };
  if (key == "charset") {
    std::string_view first = value;
    first = first.substr(0, first.find(','));
    if (!IsCharsetName(first)) {
      return Invalid("bad charset \"" + value + "\"");
    }
    dsn.charset = std::string(first);
  } else if (key == "collation") {
    if (!IsCharsetName(value)) {
      return Invalid("bad collation \"" + value + "\"");
    }
    dsn.collation = value;
  } else if (key == "parseTime") {
    // Checked, then ignored: every column is read as text, so there is no date to convert.
    bool ignored = false;
    return flag(ignored);
  } else if (key == "loc") {
    // Ignored for the same reason as parseTime.
    if (value.empty()) {
      return Invalid("empty loc");
    }
  } else if (key == "clientFoundRows") {
    return flag(dsn.client_found_rows);
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto t = ParseTimeout(key, value);
    if (!t) {
      return std::unexpected(t.error());
    }
    (key == "timeout"       ? dsn.timeout
     : key == "readTimeout" ? dsn.read_timeout
                            : dsn.write_timeout) = *t;
  } else if (key == "tls") {
    // Tried as a bool first: "true" or "1" means Verify, "false" or "0" means Off, and other text
    // falls through to the named modes.
    if (auto b = ParseBool(value)) {
      dsn.tls = *b ? DSN::TLS::Verify : DSN::TLS::Off;
    } else if (value == "skip-verify") {
      dsn.tls = DSN::TLS::SkipVerify;
    } else if (value == "preferred") {
      dsn.tls = DSN::TLS::Preferred;
    } else {
      return Invalid("unsupported tls value \"" + value + "\"");
    }
  } else if (key == "allowNativePasswords" || key == "checkConnLiveness" ||
             key == "interpolateParams" || key == "maxAllowedPacket" || key == "columnsWithAlias") {
    // Driver tuning from other clients' DSNs that changes nothing for this one.
  } else {
    // Keys are matched by exact case, so a differently spelled option such as "readTimeOut" lands
    // here and becomes a session variable.
    if (!IsVariableName(key)) {
      return Invalid("bad parameter name \"" + std::string(key) + "\"");
    }
    // An empty SQL string has to be written as two quotes: sql_mode='' passes, while sql_mode=
    // would leave SET without a right-hand side.
    if (value.empty()) {
      return Invalid("parameter " + std::string(key) + " has no value");
    }
    dsn.session_vars.emplace_back(std::string(key), value);
  }
  return {};
}

}  // namespace

bool DSN::HasSessionVar(std::string_view name) const noexcept {
  for (const auto& [k, v] : session_vars) {
    if (text::EqualFoldASCII(k, name)) {
      return true;
    }
  }
  return false;
}

// Adds up pairs of number and unit from left to right, in nanoseconds: "1m30s" gives 60e9 + 30e9 =
// 90e9. A sign is taken only at the front and applied at the end. Units may come in any order and
// may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return Fail("invalid duration \"" + std::string(text) + "\"");
  }
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.')) {
      ++i;
    }
    std::string_view number = s.substr(0, i);
    // "5." and ".5" pass; a lone "." and a second point, as in "1.2.3", fail. Without a point both
    // searches give npos, so the comparison still holds.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) {
      return Fail("invalid duration \"" + std::string(text) + "\"");
    }
    s.remove_prefix(i);
    std::size_t j = 0;
    // The unit runs up to the next digit or point, so the sign in "1s-5s" becomes part of the
    // unit, which then fails as unknown.
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) == 0 && s[j] != '.') {
      ++j;
    }
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The micro sign and the Greek letter mu look alike but differ in UTF-8, so both spellings
      // are accepted.
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else if (unit.empty()) {
      return Fail("missing unit in duration \"" + std::string(text) + "\"");
    } else {
      return Fail("unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) +
                  "\"");
    }
    long double value = 0;
    // Weight of the next decimal digit: "1.5" reads as 1, then adds 5 * 0.1.
    long double frac = 0.1L;
    bool after_point = false;
    for (char c : number) {
      if (c == '.') {
        after_point = true;
      } else if (!after_point) {
        value = value * 10 + (c - '0');
      } else {
        value += (c - '0') * frac;
        frac /= 10;
      }
    }
    total += value * scale;
    // Checked after each pair. The limit, about 291 years, lies just under the int64 maximum of
    // about 9.22e18, so neither llround nor the negation below can overflow.
    if (total > 9.2e18L) {
      return Fail("invalid duration \"" + std::string(text) + "\": too large");
    }
  }
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<DSN> ParseDSN(std::string_view text) {
  DSN dsn;
  if (text.empty()) {
    return dsn;
  }
  // Taking the last slash lets a socket path keep its own, as in "unix(/run/db.sock)/shop". In
  // turn, a slash in a parameter value must be written as %2F.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Invalid("missing the slash separating the database name");
  }
  std::string_view left = text.substr(0, slash);
  std::string_view right = text.substr(slash + 1);

  std::string_view location = left;
  // The last "@" ends the credentials and the first ":" ends the user name, so in
  // "app:a:b@c@tcp(db)/shop" the password is "a:b@c". Both are kept as written, without percent
  // decoding.
  if (auto at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = left.substr(0, at);
    location = left.substr(at + 1);
    auto colon = credentials.find(':');
    dsn.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      dsn.password = std::string(credentials.substr(colon + 1));
    }
  }

  std::string_view net = location;
  std::string_view addr;
  if (auto open = location.find('('); open != std::string_view::npos) {
    if (location.back() != ')') {
      // A ")" that is not last points to an unescaped slash further on:
      // "tcp(db)/shop?loc=Europe/Paris" is cut after "Europe", which leaves
      // "tcp(db)/shop?loc=Europe" as the location.
      if (location.substr(open + 1).find(')') != std::string_view::npos) {
        return Invalid("did you forget to escape a param value?");
      }
      return Invalid("network address not terminated (missing closing brace)");
    }
    net = location.substr(0, open);
    addr = location.substr(open + 1, location.size() - open - 2);
  } else if (location.find(')') != std::string_view::npos) {
    return Invalid("unexpected ')' in \"" + std::string(location) + "\"");
  }
  if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    dsn.net = DSN::Net::TCP;
  } else if (net == "unix") {
    dsn.net = DSN::Net::Unix;
    // Set before ParseAddress, which replaces it only when a path is given.
    dsn.socket = "/tmp/mysql.sock";
  } else {
    return Invalid("unknown network \"" + std::string(net) + "\"");
  }
  if (auto r = ParseAddress(addr, dsn); !r) {
    return std::unexpected(r.error());
  }

  std::string_view db = right;
  std::string_view params;
  if (auto q = right.find('?'); q != std::string_view::npos) {
    db = right.substr(0, q);
    params = right.substr(q + 1);
  }
  auto name = Unescape(db);
  if (!name) {
    return Invalid("bad percent escape in database name \"" + std::string(db) + "\"");
  }
  dsn.database = std::move(*name);

  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and give back the same text, and the loop
    // would not end.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (param.empty()) {
      continue;
    }
    auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      return Invalid("parameter \"" + std::string(param) + "\" lacks '='");
    }
    if (auto r = ParseParam(param.substr(0, eq), param.substr(eq + 1), dsn); !r) {
      return std::unexpected(r.error());
    }
  }
  return dsn;
}

}  // namespace tessary::store

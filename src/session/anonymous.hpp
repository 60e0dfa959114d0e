#pragma once

// The anonymous visitor bootstrap: PrestaShop's guest and connection rows for a visitor without a
// usable anonymous session, and the session entries that name them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "cookie/session.hpp"
#include "store/db.hpp"

namespace tessary::session {

namespace asio = boost::asio;

/// What the bootstrap reads from the request. The views must outlive the call.
struct Visit {
  std::string_view Referer;
  std::string_view ForwardedFor;  ///< X-Forwarded-For
  std::string_view RemoteAddr;    ///< "ip:port" or "[v6]:port"
  std::string_view EscapedPath;   ///< the request path as received
  std::string_view RawQuery;      ///< without "?"
};

/// Creates anonymous sessions for the session middleware.
class AnonymousSessionInitializer {
 public:
  virtual ~AnonymousSessionInitializer() = default;

  /// A new anonymous session (new guest and connection rows) named `cookieName`.
  [[nodiscard]] virtual asio::awaitable<Result<std::shared_ptr<cookie::SessionContext>>>
  NewAnonymous(const Visit& visit, std::string cookieName) const = 0;

  /// Fills in what a decoded anonymous session lacks and keeps every entry it has: a guest row
  /// only without a positive "id_guest", a connection row only without a positive
  /// "id_connections", the default country, language, currency and shop only when absent.
  /// Empties Plaintext and RawCookie. On failure the session may be partly changed.
  [[nodiscard]] virtual asio::awaitable<Result<void>> CompleteAnonymous(
      const Visit& visit, cookie::SessionContext& session) const = 0;
};

/// The shop defaults of one new session.
struct defaults {
  std::int64_t LanguageID = 1;
  std::int64_t CurrencyID = 1;
  std::int64_t ShopID = 1;
  std::int64_t ShopGroupID = 1;
  std::string CountryISO = "US";
};

/// One column to write and its value.
struct columnValue {
  std::string Column;
  store::Param Value;
};

/// A table's columns with their character length (absent for columns that are not text).
using columnSet = std::map<std::string, std::optional<std::int64_t>>;

/// The anonymous session service on the PrestaShop database. Immutable after construction and
/// safe for concurrent use; each bootstrap runs its own queries through the pool, under the
/// calling coroutine's cancellation. Nothing is cached between requests.
class Service final : public AnonymousSessionInitializer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `shopID` is the configured shop (PRESTASHOP_SHOP_ID); the first shop row stands in when it
  /// has none. `clock` defaults to the system clock.
  Service(std::shared_ptr<store::DB> db,
          std::string prefix,
          std::int64_t shopID,
          Clock clock = nullptr);

  [[nodiscard]] asio::awaitable<Result<std::shared_ptr<cookie::SessionContext>>> NewAnonymous(
      const Visit& visit, std::string cookieName) const override;
  [[nodiscard]] asio::awaitable<Result<void>> CompleteAnonymous(
      const Visit& visit, cookie::SessionContext& session) const override;

  [[nodiscard]] asio::awaitable<Result<defaults>> loadDefaults() const;
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> insertGuest() const;
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> insertConnection(const defaults& def,
                                                                       std::int64_t guestID,
                                                                       const Visit& visit) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<columnValue>>> guestInsert() const;
  [[nodiscard]] asio::awaitable<Result<std::vector<columnValue>>> connectionInsert(
      const defaults& def, std::int64_t guestID, const Visit& visit) const;
  [[nodiscard]] asio::awaitable<Result<columnSet>> tableColumns(std::string tableName) const;

 private:
  [[nodiscard]] asio::awaitable<Result<std::int64_t>> insertRow(
      const std::string& table,
      const std::vector<columnValue>& columns,
      std::string_view what) const;

  std::shared_ptr<store::DB> db_;
  std::string prefix_;
  std::int64_t shopID_;
  Clock clock_;
};

/// "INSERT INTO t (a, b) VALUES (?, ?)", or "INSERT INTO t () VALUES ()" without columns.
[[nodiscard]] std::string insertQuery(std::string_view tableName,
                                      const std::vector<columnValue>& columns);
/// n question marks joined by ", ".
[[nodiscard]] std::string placeholders(std::size_t n);
/// The request target for the connection row: the escaped path ("/" when empty), then "?" and
/// the query when there is one.
[[nodiscard]] std::string requestURI(const Visit& visit);
/// The visitor's IPv4 address (first X-Forwarded-For entry, else the remote address) as a
/// big-endian number; 0 for IPv6 or no address.
[[nodiscard]] std::uint32_t ipAsUint32(std::string_view forwardedFor, std::string_view remoteAddr);
/// The longest prefix of `s` of at most `maxBytes` bytes that does not cut a UTF-8 sequence.
[[nodiscard]] std::string_view cutUTF8(std::string_view s, std::size_t maxBytes);
/// A time as "YYYY-MM-DD hh:mm:ss" in the server's local time zone.
[[nodiscard]] std::string formatLocalDateTime(std::chrono::system_clock::time_point t);

}  // namespace tessary::session

/*
 * Gives a visitor without a full session the database rows and session entries that PrestaShop
 * expects. Both entry points first load the shop defaults, then insert a guest row and a
 * connection row that refers to it, and write the generated ids into the session. One builds a new
 * session, the other fills the gaps of an existing one. Inserts are shaped by the columns the live
 * tables really have, read from information_schema on each call. The checksum comes last, because
 * it depends on the ids settled before it.
 */
#include "session/anonymous.hpp"

#include <ctime>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "cookie/payload.hpp"
#include "session/selection.hpp"

namespace tessary::session {
namespace {

using cookie::SessionContext;

// A Referer longer than PrestaShop's column would fail the insert on a strict server.
constexpr std::size_t kRefererMaxBytes = 255;

// DATABASE() limits the lookup to the schema of the current connection. The length is NULL for
// columns that hold no text, which is why columnSet stores an optional.
constexpr const char* kColumnsQuery =
    "\n"
    "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH\n"
    "FROM information_schema.columns\n"
    "WHERE table_schema = DATABASE()\n"
    "  AND table_name = ?\n";

// Positive decimal digits only (configuration values are stored unpadded).
std::optional<std::int64_t> positiveInt(std::string_view s) {
  auto v = text::ParseNonNegativeInt64(s);
  // Zero is refused along with negative numbers, since ids start at 1; a caller then keeps its
  // default.
  if (!v || *v <= 0)
    return std::nullopt;
  return v;
}

// The view points into the session's own map, so it must not be used after that entry is changed
// or erased.
std::string_view entry(const SessionContext& s, const std::string& key) {
  auto it = s.Values.find(key);
  return it == s.Values.end() ? std::string_view() : std::string_view(it->second);
}

// An id entry that is missing, zero or negative counts as absent, which makes CompleteAnonymous
// insert a new row.
std::optional<std::int64_t> positiveEntry(const SessionContext& s, const std::string& key) {
  auto v = cookie::int64Ptr(entry(s, key));
  if (!v || *v <= 0)
    return std::nullopt;
  return v;
}

// Sets an entry the session lacks, listing its key once.
void addEntry(SessionContext& s, const std::string& key, std::string value) {
  // An existing value is overwritten and its key keeps its place in OrderedKeys. This also holds
  // for a key erased from Values alone, as happens to "id_connections" when the guest is replaced.
  s.Values[key] = std::move(value);
  if (std::find(s.OrderedKeys.begin(), s.OrderedKeys.end(), key) == s.OrderedKeys.end())
    s.OrderedKeys.push_back(key);
}

// A column the table lacks and a column without a character length give the same answer, so use
// contains() to tell whether a column exists.
std::optional<std::int64_t> columnLength(const columnSet& set, const std::string& column) {
  auto it = set.find(column);
  return it == set.end() ? std::nullopt : it->second;
}

}  // namespace

Service::Service(std::shared_ptr<store::DB> db,
                 std::string prefix,
                 std::int64_t shopID,
                 Clock clock)
    : db_(std::move(db)), prefix_(std::move(prefix)), shopID_(shopID), clock_(std::move(clock)) {
  // An empty std::function throws when called, so the default must be in place before any method
  // asks for the time.
  if (!clock_)
    clock_ = [] { return std::chrono::system_clock::now(); };
}

// Starts from the built-in values of the struct and replaces each one only when the database has a
// usable value. Missing rows are therefore no error, but a failed query is.
asio::awaitable<Result<defaults>> Service::loadDefaults() const {
  defaults def;
  std::optional<std::int64_t> countryID;
  {
    const std::string sql = fmt::format(
        "SELECT name, value FROM {}configuration WHERE name IN ('PS_LANG_DEFAULT', "
        "'PS_CURRENCY_DEFAULT', 'PS_COUNTRY_DEFAULT')",
        prefix_);
    auto rows = co_await db_->Query(sql);
    if (!rows)
      co_return Fail(rows.error());
    for (std::size_t i = 0; i < rows->Size(); ++i) {
      const std::string name = rows->String(i, "name");
      auto value = positiveInt(rows->String(i, "value"));
      // An unusable value leaves the default as it was. If a name comes back in several rows, the
      // last usable one wins.
      if (!value)
        continue;
      if (name == "PS_LANG_DEFAULT") {
        def.LanguageID = *value;
      } else if (name == "PS_CURRENCY_DEFAULT") {
        def.CurrencyID = *value;
      } else if (name == "PS_COUNTRY_DEFAULT") {
        countryID = *value;
      }
    }
  }
  {
    // The configured shop, else the first one.
    store::Rows shop;
    // A shop id of zero or less means none is configured and skips this lookup. A configured id
    // without a row leaves `shop` empty, so the next query runs in both cases.
    if (shopID_ > 0) {
      std::vector<store::Param> params{shopID_};
      auto rows = co_await db_->Query(
          fmt::format("SELECT id_shop, id_shop_group FROM {}shop WHERE id_shop = ? LIMIT 1",
                      prefix_),
          std::move(params));
      if (!rows)
        co_return Fail(rows.error());
      shop = std::move(*rows);
    }
    if (shop.Empty()) {
      auto rows = co_await db_->Query(fmt::format(
          "SELECT id_shop, id_shop_group FROM {}shop ORDER BY id_shop LIMIT 1", prefix_));
      if (!rows)
        co_return Fail(rows.error());
      shop = std::move(*rows);
    }
    // With an empty shop table both ids stay at 1.
    if (!shop.Empty()) {
      if (auto id = shop.Int64(0, "id_shop"); id > 0)
        def.ShopID = id;
      if (auto group = shop.Int64(0, "id_shop_group"); group > 0)
        def.ShopGroupID = group;
    }
  }
  // The configuration holds the country's numeric id while the session needs its ISO code, hence
  // the second lookup. Without an id, a row or a code, "US" stays.
  if (countryID) {
    std::vector<store::Param> params{*countryID};
    auto rows = co_await db_->Query(
        fmt::format("SELECT iso_code FROM {}country WHERE id_country = ? LIMIT 1", prefix_),
        std::move(params));
    if (!rows)
      co_return Fail(rows.error());
    if (!rows->Empty()) {
      std::string iso = rows->String(0, "iso_code");
      if (!iso.empty())
        def.CountryISO = std::move(iso);
    }
  }
  co_return def;
}

// The name must include the table prefix. For an unknown table information_schema returns no rows,
// so the result is an empty set and not an error.
asio::awaitable<Result<columnSet>> Service::tableColumns(std::string tableName) const {
  std::vector<store::Param> params{std::move(tableName)};
  auto rows = co_await db_->Query(kColumnsQuery, std::move(params));
  if (!rows)
    co_return Fail(rows.error());
  columnSet set;
  for (std::size_t i = 0; i < rows->Size(); ++i)
    set.emplace(rows->String(i, "COLUMN_NAME"), rows->OptInt64(i, "CHARACTER_MAXIMUM_LENGTH"));
  co_return set;
}

// Lists only columns the table has, because naming an unknown column would fail the whole insert.
// The guest's own id is left out for the database to generate.
asio::awaitable<Result<std::vector<columnValue>>> Service::guestInsert() const {
  auto set = co_await tableColumns(prefix_ + "guest");
  if (!set)
    co_return Fail(set.error().Wrap("load guest columns"));
  static const char* const kZeroColumns[] = {"id_customer",
                                             "id_operating_system",
                                             "id_web_browser",
                                             "javascript",
                                             "screen_resolution_x",
                                             "screen_resolution_y",
                                             "screen_color",
                                             "sun_java",
                                             "adobe_flash",
                                             "adobe_director",
                                             "apple_quicktime",
                                             "real_player",
                                             "windows_media"};
  std::vector<columnValue> out;
  for (const char* c : kZeroColumns) {
    if (set->contains(c))
      out.push_back({c, std::int64_t{0}});
  }
  if (set->contains("accept_language"))
    out.push_back({"accept_language", std::string()});
  if (set->contains("mobile_theme"))
    out.push_back({"mobile_theme", std::int64_t{0}});
  co_return out;
}

asio::awaitable<Result<std::vector<columnValue>>> Service::connectionInsert(
    const defaults& def, std::int64_t guestID, const Visit& visit) const {
  auto set = co_await tableColumns(prefix_ + "connections");
  if (!set)
    co_return Fail(set.error().Wrap("load connections columns"));
  // The clock is read once so that date_add and date_upd of the row are equal.
  const std::string now = formatLocalDateTime(clock_());
  // A value longer than its column would fail the insert (and the page) on a strict server.
  auto fit = [&set](const std::string& column, std::string_view value, std::size_t cap) {
    // The smaller limit wins: a cap of 255 and a column of 64 give 64, and a column without a
    // known length leaves the cap. The column length counts characters and the cut counts bytes,
    // so multi-byte text may be cut earlier than the column requires.
    std::size_t max = cap;
    if (auto len = columnLength(*set, column); len && *len >= 0)
      max = std::min(max, static_cast<std::size_t>(*len));
    return std::string(cutUTF8(value, max));
  };
  std::vector<columnValue> out;
  auto add = [&](const char* column, store::Param value) {
    // Values for columns the table lacks are dropped silently, so the calls below can name every
    // column that may exist.
    if (set->contains(column))
      out.push_back({column, std::move(value)});
  };
  add("id_guest", guestID);
  add("id_shop", def.ShopID);
  add("id_shop_group", def.ShopGroupID);
  add("id_page", std::int64_t{0});
  // The address is unsigned: with a first byte of 128 or more it would not fit a signed 32-bit
  // number.
  add("ip_address", std::uint64_t{ipAsUint32(visit.ForwardedFor, visit.RemoteAddr)});
  add("date_add", now);
  add("date_upd", now);
  add("http_referer", fit("http_referer", visit.Referer, kRefererMaxBytes));
  // npos means no cap of our own, so only the column's length limits the URI.
  add("request_uri", fit("request_uri", requestURI(visit), std::string::npos));
  co_return out;
}

// Parameters are bound by position, so they are collected in the same order in which insertQuery
// lists the column names. `what` only labels the errors.
asio::awaitable<Result<std::int64_t>> Service::insertRow(const std::string& table,
                                                         const std::vector<columnValue>& columns,
                                                         std::string_view what) const {
  std::vector<store::Param> params;
  params.reserve(columns.size());
  for (const auto& c : columns)
    params.push_back(c.Value);
  auto done = co_await db_->Exec(insertQuery(table, columns), std::move(params));
  if (!done)
    co_return Fail(done.error().Wrap(fmt::format("insert {}", what)));
  // An id of 0 means the database generated none. It is treated as a failure because the session
  // must refer to the new row by its id.
  if (done->last_insert_id == 0)
    co_return Fail(Error("no id was generated").Wrap(fmt::format("{} last insert id", what)));
  co_return static_cast<std::int64_t>(done->last_insert_id);
}

asio::awaitable<Result<std::int64_t>> Service::insertGuest() const {
  if (!db_)
    co_return Fail(Error("no database handle").Wrap("resolve sql db for guest insert"));
  auto columns = co_await guestInsert();
  if (!columns)
    co_return Fail(columns.error());
  co_return co_await insertRow(prefix_ + "guest", *columns, "guest");
}

// `guestID` must name an existing guest row, so insertGuest comes first for a new visitor.
asio::awaitable<Result<std::int64_t>> Service::insertConnection(const defaults& def,
                                                                std::int64_t guestID,
                                                                const Visit& visit) const {
  if (!db_)
    co_return Fail(Error("no database handle").Wrap("resolve sql db for connection insert"));
  auto columns = co_await connectionInsert(def, guestID, visit);
  if (!columns)
    co_return Fail(columns.error());
  co_return co_await insertRow(prefix_ + "connections", *columns, "connection");
}

asio::awaitable<Result<std::shared_ptr<SessionContext>>> Service::NewAnonymous(
    const Visit& visit, std::string cookieName) const {
  if (!db_)
    co_return Fail("prestashop session service is not initialized");
  auto def = co_await loadDefaults();
  if (!def)
    co_return Fail(def.error());
  auto guestID = co_await insertGuest();
  if (!guestID)
    co_return Fail(guestID.error());
  auto connectionID = co_await insertConnection(*def, *guestID, visit);
  if (!connectionID)
    co_return Fail(connectionID.error());

  // The checksum is computed from these ids, two of which exist only once both inserts are done.
  const std::vector<std::int64_t> ids{
      *guestID, *connectionID, def->LanguageID, def->CurrencyID, def->ShopID};
  auto s = std::make_shared<SessionContext>();
  // id_lang and id_language carry the same language id. The country has no typed field set below
  // and lives only in this map.
  s->Values = {
      {"id_cart", ""},
      {"checksum", anonymousChecksum(ids)},
      {"date_add", formatLocalDateTime(clock_())},
      {"id_connections", std::to_string(*connectionID)},
      {"id_currency", std::to_string(def->CurrencyID)},
      {"id_guest", std::to_string(*guestID)},
      {"id_lang", std::to_string(def->LanguageID)},
      {"id_language", std::to_string(def->LanguageID)},
      {"iso_code_country", def->CountryISO},
      {"id_shop", std::to_string(def->ShopID)},
  };
  // Holds the same ten keys as Values, in a fixed order; a key added to one must be added to the
  // other.
  s->OrderedKeys = {"date_add",
                    "id_lang",
                    "id_cart",
                    "id_language",
                    "iso_code_country",
                    "id_currency",
                    "id_shop",
                    "id_guest",
                    "id_connections",
                    "checksum"};
  s->CookieName = std::move(cookieName);
  // The typed fields repeat the entries above and must agree with them, since CompleteAnonymous
  // tests the fields, not the entries, for language, currency and shop.
  s->LanguageID = def->LanguageID;
  s->CurrencyID = def->CurrencyID;
  s->ShopID = def->ShopID;
  s->GuestID = *guestID;
  s->ParseStatus = cookie::ParseStatus::Anonymous;
  co_return s;
}

// Changes the session step by step, so an error from the connection insert can leave a new guest
// id already in place. The defaults are loaded even if nothing turns out to be missing.
asio::awaitable<Result<void>> Service::CompleteAnonymous(const Visit& visit,
                                                         SessionContext& s) const {
  if (!db_)
    co_return Fail("prestashop session service is not initialized");
  auto def = co_await loadDefaults();
  if (!def)
    co_return Fail(def.error());

  std::optional<std::int64_t> guestID = positiveEntry(s, "id_guest");
  if (!guestID) {
    auto inserted = co_await insertGuest();
    if (!inserted)
      co_return Fail(inserted.error());
    guestID = *inserted;
    addEntry(s, "id_guest", std::to_string(*guestID));
    // A new guest has no visit yet: the old connection belonged to another guest.
    s.Values.erase("id_connections");
  }
  s.GuestID = *guestID;
  // True for a session that never had a connection and for one whose entry was just erased with
  // its old guest.
  if (!positiveEntry(s, "id_connections")) {
    auto inserted = co_await insertConnection(*def, *guestID, visit);
    if (!inserted)
      co_return Fail(inserted.error());
    addEntry(s, "id_connections", std::to_string(*inserted));
  }
  if (text::TrimASCIISpace(entry(s, "iso_code_country")).empty())
    addEntry(s, "iso_code_country", def->CountryISO);
  // The typed field decides here: when it is unset, id_lang is overwritten even if present, while
  // an existing id_language is kept.
  if (!s.LanguageID) {
    addEntry(s, "id_lang", std::to_string(def->LanguageID));
    if (!s.Values.contains("id_language"))
      addEntry(s, "id_language", std::to_string(def->LanguageID));
    s.LanguageID = def->LanguageID;
  }
  if (!s.CurrencyID) {
    addEntry(s, "id_currency", std::to_string(def->CurrencyID));
    s.CurrencyID = def->CurrencyID;
  }
  if (!s.ShopID) {
    addEntry(s, "id_shop", std::to_string(def->ShopID));
    s.ShopID = def->ShopID;
  }
  // Must follow every step above, as it is computed from the completed session; LanguageID has a
  // value by now in either case. An empty result leaves the checksum entry untouched.
  if (std::string sum = anonymousSessionChecksum(&s, *s.LanguageID); !sum.empty())
    addEntry(s, "checksum", std::move(sum));
  // Both are emptied even when no entry had to be added.
  s.Plaintext.clear();
  s.RawCookie.clear();
  co_return Result<void>{};
}

std::string placeholders(std::size_t n) {
  std::string out;
  // The first mark goes in bare and each later one brings its own separator: 3 gives "?, ?, ?" and
  // 0 gives an empty string.
  for (std::size_t i = 0; i < n; ++i)
    out.append(i == 0 ? "?" : ", ?");
  return out;
}

std::string insertQuery(std::string_view tableName, const std::vector<columnValue>& columns) {
  // MySQL accepts empty lists and fills the row from the column defaults. This is reached when
  // none of the wanted columns exist.
  if (columns.empty())
    return fmt::format("INSERT INTO {} () VALUES ()", tableName);
  std::string names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0)
      names.append(", ");
    // Names go into the statement unquoted, so they must be plain identifiers like the constants
    // used above; values travel only as parameters.
    names.append(columns[i].Column);
  }
  return fmt::format(
      "INSERT INTO {} ({}) VALUES ({})", tableName, names, placeholders(columns.size()));
}

std::string requestURI(const Visit& visit) {
  std::string out = visit.EscapedPath.empty() ? std::string("/") : std::string(visit.EscapedPath);
  if (!visit.RawQuery.empty())
    out.append("?").append(visit.RawQuery);
  return out;
}

std::uint32_t ipAsUint32(std::string_view forwardedFor, std::string_view remoteAddr) {
  std::string_view addr = forwardedFor.empty() ? remoteAddr : forwardedFor;
  // For a list, only the part before the first comma counts, without its surrounding spaces.
  if (const auto comma = addr.find(','); comma != std::string_view::npos)
    addr = text::TrimASCIISpace(addr.substr(0, comma));
  std::string_view host = addr;  // a bare address has no port to take off
  if (const auto split = text::SplitHostPort(addr))
    host = split->host;
  // inet_pton needs a terminated string, which a view into a header does not guarantee.
  const std::string h(host);
  in_addr v4{};
  // inet_pton stores the address in network byte order; ntohl makes the first byte the highest.
  // Bytes 1, 2, 3, 4 become 16909060.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return ntohl(v4.s_addr);
  in6_addr v6{};
  // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes. Joining them with
  // shifts gives the same number as the branch above.
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    const auto* b = v6.s6_addr;
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  }
  // Text that is no address also ends here, so an odd header value does not stop the insert.
  return 0;
}

std::string_view cutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes)
    return s;
  // s[end] is the first byte to be dropped, and it exists because s is longer than maxBytes. For
  // "aé" (61 C3 A9) and a limit of 2, A9 is a continuation byte, so end moves to 1 and "a"
  // remains.
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    --end;
  return s.substr(0, end);
}

std::string formatLocalDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime shares one buffer between
  // threads.
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted; January is 0 and prints as
  // "01".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                     tm.tm_year + 1900,
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec);
}

}  // namespace tessary::session

// The anonymous visitor bootstrap against a real PrestaShop-shaped database.

#include "session/anonymous.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cookie/payload.hpp"
#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"
#include "session/settings.hpp"
#include "support/testdb.hpp"

namespace tessary::session {
namespace {

using namespace std::chrono_literals;
using prestashop::Shape;
using prestashop::TestShop;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how a visitor without a usable session gets one: which guest and connection rows are
// written, which entries the session record holds, and which shop values fill them. Each test
// builds a shop database in one of the PrestaShop shapes, alters it with SQL, runs a service
// coroutine through a live connection and reads the tables back. NewAnonymous is tested as a whole
// and through its steps, loading defaults and inserting the two rows, while CompleteAnonymous
// fills the gaps of a record that already exists. The last test covers the cookie settings read
// from the same shop tables. SQL changes have to come before the service call that should see
// them.
const auto kNow = std::chrono::system_clock::time_point(1'700'000'000s);

// Stops time for the service, so that the dates it writes can be compared exactly with kNow.
Service::Clock fixedClock() {
  return [] { return kNow; };
}

// Reads the first column of the first row as text and ignores the rest. An empty result and an SQL
// NULL both come back as "NULL", which keeps them apart from an empty string.
std::string cell(const TestShop& shop, const std::string& sql) {
  auto rows = testsupport::QuerySQL(shop.db, sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0])
    return "NULL";
  return *rows[0][0];
}

const Shape kShapes[] = {Shape::k16, Shape::k1730, Shape::k821};

// Repeats one first visit on each schema, since the service has to yield the same session from
// differently shaped tables.
TEST(AnonymousSession, NewVisitorGetsGuestAndConnectionRowsInEveryShape) {
  for (Shape shape : kShapes) {
    SCOPED_TRACE(prestashop::ShapeName(shape));
    TestShop shop(shape, "anon_new");
    // The batch collects statements for this shape; the database is unchanged until Apply. Country
    // 56 (CZ) and currency 2 become the shop's defaults, the same pair that market=CZ:2 names in
    // the visit below.
    prestashop::Batch b(shape);
    b.Add(prestashop::Country{.id = 56, .iso_code = "CZ"});
    b.Raw("UPDATE %sconfiguration SET value = '2' WHERE name = 'PS_CURRENCY_DEFAULT'");
    b.Add(prestashop::Configuration{.name = "PS_COUNTRY_DEFAULT", .value = "56"});
    b.Apply(shop.db);
    Service svc(shop.live.db(), "ps_", 1, fixedClock());

    const Visit visit{.Referer = "https://search.example/?q=shirt",
                      .ForwardedFor = "10.1.2.3, 192.168.0.1",
                      .RemoteAddr = "127.0.0.1:5000",
                      .EscapedPath = "/3-clothes",
                      .RawQuery = "market=CZ:2"};
    auto made = shop.live.Run(svc.NewAnonymous(visit, "PrestaShop-abc"));
    ASSERT_TRUE(made) << made.error().Message();
    const auto& s = **made;
    // With exactly one row in each table, as counted below, the highest id is the id of the row
    // this visit made.
    const std::string guest = cell(shop, "SELECT MAX(id_guest) FROM ps_guest");
    const std::string connection = cell(shop, "SELECT MAX(id_connections) FROM ps_connections");
    EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_guest"), "1");
    EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_connections"), "1");
    // Key order matters because it is the order of the payload's entries. The checksum comes last,
    // and id_cart has its place although its value is still empty.
    EXPECT_THAT(s.OrderedKeys,
                ElementsAre("date_add",
                            "id_lang",
                            "id_cart",
                            "id_language",
                            "iso_code_country",
                            "id_currency",
                            "id_shop",
                            "id_guest",
                            "id_connections",
                            "checksum"));
    EXPECT_EQ(s.Values.at("id_guest"), guest);
    EXPECT_EQ(s.Values.at("id_connections"), connection);
    EXPECT_EQ(s.Values.at("id_cart"), "");
    EXPECT_EQ(s.Values.at("id_currency"), "2");
    EXPECT_EQ(s.Values.at("iso_code_country"), "CZ");
    // The text depends on the machine's time zone, so the expected value is computed with the same
    // formatter instead of being written out.
    EXPECT_EQ(s.Values.at("date_add"), formatLocalDateTime(kNow));
    // The guest id is held twice, as text in Values and as a number in GuestID, and the two have
    // to agree.
    EXPECT_EQ(s.GuestID, std::stoll(guest));
    EXPECT_EQ(s.ParseStatus, cookie::ParseStatus::Anonymous);
    EXPECT_EQ(s.RawCookie, "");
    EXPECT_EQ(s.CookieName, "PrestaShop-abc");

    const auto row = testsupport::QuerySQL(
        shop.db,
        "SELECT id_guest, id_shop, id_shop_group, id_page, ip_address, date_add, http_referer "
        "FROM ps_connections");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], guest);
    EXPECT_EQ(row[0][1], "1");
    EXPECT_EQ(row[0][2], "1");
    EXPECT_EQ(row[0][3], "0");
    EXPECT_EQ(row[0][4], "167838211");
    EXPECT_EQ(row[0][5], formatLocalDateTime(kNow));
    EXPECT_EQ(row[0][6], "https://search.example/?q=shirt");
    // CONCAT gives NULL as soon as one part is NULL, so "0/0/" also proves that accept_language is
    // an empty string and not NULL.
    EXPECT_EQ(cell(shop,
                   "SELECT CONCAT(id_customer, '/', mobile_theme, '/', accept_language) "
                   "FROM ps_guest"),
              "0/0/");
  }
}

// Checks the fallbacks one by one. An empty want stands for the initial values of the defaults
// struct, so those cases expect nothing to be taken from the shop. ' 2' with its leading space and
// '-3' are both refused as ids instead of being partly parsed. Shop 2 brings its own group 3,
// while shop 9, which has no row, falls back to shop 1 in group 1.
TEST(AnonymousSession, DefaultsStandInForWhatTheShopLacks) {
  struct Case {
    std::string name;
    std::string setup;
    std::int64_t shopID;
    defaults want;
  } cases[] = {
      {"empty tables", "DELETE FROM ps_configuration; DELETE FROM ps_shop", 1, {}},
      {"country without a row",
       "INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
       "('PS_COUNTRY_DEFAULT', '99', NOW(), NOW())",
       1,
       {}},
      {"unusable values",
       "UPDATE ps_configuration SET value = ' 2' WHERE name = 'PS_LANG_DEFAULT';"
       "UPDATE ps_configuration SET value = '-3' WHERE name = 'PS_CURRENCY_DEFAULT'",
       1,
       {}},
      {"configured shop",
       "INSERT INTO ps_shop (id_shop, id_shop_group, name, color, id_category, theme_name, "
       "active, deleted) VALUES (2, 3, 'Second', '', 2, 'classic', 1, 0)",
       2,
       {.ShopID = 2, .ShopGroupID = 3}},
      {"configured shop missing", "", 9, {.ShopID = 1, .ShopGroupID = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shop for each case keeps the deletes and updates of one from reaching the next.
    TestShop shop(Shape::k821, "anon_defaults");
    if (!c.setup.empty())
      shop.Exec(c.setup);
    Service svc(shop.live.db(), "ps_", c.shopID);
    auto def = shop.live.Run(svc.loadDefaults());
    ASSERT_TRUE(def) << def.error().Message();
    EXPECT_EQ(def->LanguageID, c.want.LanguageID);
    EXPECT_EQ(def->CurrencyID, c.want.CurrencyID);
    EXPECT_EQ(def->ShopID, c.want.ShopID);
    EXPECT_EQ(def->ShopGroupID, c.want.ShopGroupID);
    EXPECT_EQ(def->CountryISO, c.want.CountryISO);
  }
}

// The insert is built from the columns the table really has, so one service fits several schemas.
// guestInsert picks the columns, insertQuery turns them into SQL and insertGuest runs the insert
// and returns the new id.
TEST(AnonymousSession, InsertsWriteOnlyTheColumnsTheTablesHave) {
  TestShop shop(Shape::k16, "anon_columns");
  Service svc(shop.live.db(), "ps_", 1);
  shop.Exec("ALTER TABLE ps_guest DROP COLUMN mobile_theme, DROP COLUMN accept_language");
  auto columns = shop.live.Run(svc.guestInsert());
  ASSERT_TRUE(columns);
  std::vector<std::string> names;
  for (const auto& c : *columns)
    names.push_back(c.Column);
  // The two dropped columns are missing from the list; the others keep a fixed order.
  EXPECT_THAT(names,
              ElementsAre("id_customer",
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
                          "windows_media"));

  // Only the generated key left: an empty insert still yields the new id.
  shop.Exec(
      "DROP TABLE ps_guest; CREATE TABLE ps_guest (id_guest int unsigned NOT NULL "
      "AUTO_INCREMENT PRIMARY KEY, ID_CUSTOMER int NULL)");
  // The same service now answers for the rebuilt table, so the column list of the first call must
  // not be reused here.
  columns = shop.live.Run(svc.guestInsert());
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->empty());  // ID_CUSTOMER is not id_customer
  EXPECT_EQ(insertQuery("ps_guest", *columns), "INSERT INTO ps_guest () VALUES ()");
  auto id = shop.live.Run(svc.insertGuest());
  ASSERT_TRUE(id) << id.error().Message();
  // AUTO_INCREMENT starts at 1 in a newly created table.
  EXPECT_EQ(*id, 1);

  // Columns that exist in newer schemas get their values; a long request target is cut to fit.
  shop.Exec(
      "ALTER TABLE ps_connections ADD COLUMN date_upd datetime NULL, "
      "ADD COLUMN request_uri varchar(20) NULL");
  // The target has 41 characters and request_uri holds 20, so "/" and the first 19 letters are
  // kept.
  const std::string target = "/" + std::string(40, 'p');
  const Visit visit{.EscapedPath = target};
  auto conn = shop.live.Run(svc.insertConnection(defaults{}, 1, visit));
  ASSERT_TRUE(conn) << conn.error().Message();
  // Compares the two dates inside the database. If date_upd had been left out, the comparison
  // would give NULL instead of 1.
  EXPECT_EQ(cell(shop, "SELECT date_upd = date_add FROM ps_connections"), "1");
  EXPECT_EQ(cell(shop, "SELECT request_uri FROM ps_connections"), "/" + std::string(19, 'p'));
  // A visit without a referer stores an empty string, not NULL.
  EXPECT_EQ(cell(shop, "SELECT http_referer FROM ps_connections"), "");
}

// In strict mode the server refuses a value that is too long instead of shortening it, so the
// service has to cut the referer itself.
TEST(AnonymousSession, LongRefererFitsAStrictServer) {
  TestShop shop(Shape::k821, "anon_strict");
  // Opens a second connection to the same shop with the SQL mode set through the DSN; %27 is the
  // URL-encoded quote around the value.
  prestashop::LiveDB strict(shop.db.unix_dsn + "?sql_mode=%27STRICT_ALL_TABLES%27");
  Service svc(strict.db(), "ps_", 1);
  // 254 ASCII bytes then "é": byte 255 would split it.
  const std::string referer = "https://r.example/" + std::string(236, 'a') + "\xC3\xA9" + "tail";
  auto made = strict.Run(svc.NewAnonymous(Visit{.Referer = referer}, "c"));
  ASSERT_TRUE(made) << made.error().Message();
  // The prefix is 18 bytes and the letters are 236, so "é" takes bytes 255 and 256. Cutting at 255
  // would leave half a character, so the cut falls back to 254.
  EXPECT_EQ(cell(shop, "SELECT http_referer FROM ps_connections"), referer.substr(0, 254));
}

// The guest is inserted before the connection, and the two inserts are not undone together: when
// the second fails, the guest row stays. The message begins with the step that failed.
TEST(AnonymousSession, FailuresNameTheStepAndLeaveEarlierRows) {
  TestShop shop(Shape::k821, "anon_fail");
  Service svc(shop.live.db(), "ps_", 1);
  shop.Exec("DROP TABLE ps_connections");
  auto made = shop.live.Run(svc.NewAnonymous(Visit{}, "c"));
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Message(), HasSubstr("insert connection: "));
  EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_guest"), "1");

  // Without a database the service returns an error value before it runs a query. The shop's live
  // connection only drives the coroutine here.
  Service none(nullptr, "ps_", 1);
  auto uninitialized = shop.live.Run(none.NewAnonymous(Visit{}, "c"));
  ASSERT_FALSE(uninitialized);
  EXPECT_EQ(uninitialized.error().Message(), "prestashop session service is not initialized");
}

// A record as Decode makes it from `payload` ("k|v" entries joined by "¤").
cookie::SessionContext decoded(std::string_view payload) {
  cookie::SessionContext s;
  auto parsed = cookie::parsePlaintext(payload);
  s.Values = std::move(parsed.Values);
  s.OrderedKeys = std::move(parsed.OrderedKeys);
  // Gives no value for an absent key, otherwise whatever int64Ptr makes of the text.
  auto id = [&s](const char* key) {
    auto it = s.Values.find(key);
    return it == s.Values.end() ? std::nullopt : cookie::int64Ptr(it->second);
  };
  s.LanguageID = id("id_lang");
  s.CurrencyID = id("id_currency");
  s.GuestID = id("id_guest");
  s.CartID = id("id_cart");
  // The raw cookie and the plaintext are filled in so that a test can see them being cleared once
  // the record changes.
  s.RawCookie = "raw";
  s.Plaintext = std::string(payload);
  s.ParseStatus = cookie::ParseStatus::Decoded;
  return s;
}

// Completes two partial records in place, one after the other in the same database, so the row
// counts add up across both halves.
TEST(AnonymousSession, CompletingKeepsWhatTheVisitorHas) {
  TestShop shop(Shape::k821, "anon_complete");
  Service svc(shop.live.db(), "ps_", 1);

  // PrestaShop 8.2.1 with its statistics module: only the country and the shop are missing.
  auto stats = decoded(
      "date_add|2026-12-21 01:15:36¤id_lang|1¤id_currency|1¤id_guest|8"
      "¤id_connections|7¤checksum|abc");
  auto done = shop.live.Run(svc.CompleteAnonymous(Visit{}, stats));
  ASSERT_TRUE(done) << done.error().Message();
  // Guest 8 and connection 7 are taken from the cookie as they stand. ps_guest holds no such row,
  // and none is added for them.
  EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_guest"), "0");
  EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_connections"), "0");
  // New entries go to the end, here even after the checksum, and the existing ones keep their
  // places.
  EXPECT_THAT(stats.OrderedKeys,
              ElementsAre("date_add",
                          "id_lang",
                          "id_currency",
                          "id_guest",
                          "id_connections",
                          "checksum",
                          "iso_code_country",
                          "id_shop"));
  // The six entries of the payload plus the country and the shop.
  EXPECT_EQ(stats.Values.size(), 8u);
  EXPECT_EQ(stats.Values.at("id_guest"), "8");
  EXPECT_EQ(stats.Values.at("iso_code_country"), "US");
  EXPECT_EQ(stats.Values.at("id_shop"), "1");
  // The old cookie text no longer matches the changed values, so both copies of it are emptied.
  EXPECT_EQ(stats.RawCookie, "");
  EXPECT_EQ(stats.Plaintext, "");

  // Without the module: a cart but no guest. The cart stays; the visitor gets both rows.
  auto cart = decoded(
      "date_add|2026-12-21 01:15:36¤id_lang|1¤id_currency|1¤id_cart|6"
      "¤checksum|abc");
  done = shop.live.Run(svc.CompleteAnonymous(Visit{.Referer = "r"}, cart));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_guest"), "1");
  EXPECT_EQ(cell(shop, "SELECT COUNT(*) FROM ps_connections"), "1");
  const std::string guest = cell(shop, "SELECT id_guest FROM ps_guest");
  // The new connection row has to point to the guest row made in the same call.
  EXPECT_EQ(cell(shop, "SELECT id_guest FROM ps_connections"), guest);
  EXPECT_EQ(cart.Values.at("id_cart"), "6");
  EXPECT_EQ(cart.Values.at("id_guest"), guest);
  EXPECT_EQ(cart.GuestID, std::stoll(guest));
  EXPECT_EQ(cart.Values.at("id_connections"),
            cell(shop, "SELECT id_connections FROM ps_connections"));
  EXPECT_EQ(cart.Values.at("date_add"), "2026-12-21 01:15:36");
}

// Fields not named in want keep the initial values of CookieSettings. A stored lifetime of 0 has
// to arrive as 0 and not count as unset. In the last case three rows compete for the lifetime: 5
// for shop 1, 7 for no shop and 9 for shop 2. Shop 1 is asked for, so 5 wins.
TEST(CookieSettingsAtStart, LifetimeSameSiteAndPathComeFromTheShop) {
  struct Case {
    std::string name;
    std::string setup;
    CookieSettings want;
  } cases[] = {
      {"fresh shop", "", {.Path = "/"}},
      {"no main URL", "DELETE FROM ps_shop_url", {}},
      {"shop in a folder with settings",
       "UPDATE ps_shop_url SET physical_uri = '/shop/';"
       "INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
       "('PS_COOKIE_LIFETIME_FO', '0', NOW(), NOW()), ('PS_COOKIE_SAMESITE', 'Strict', NOW(), "
       "NOW())",
       {.Path = "/shop/", .LifetimeHours = 0, .SameSite = SameSite::Strict}},
      {"the shop's own value wins over the global one",
       "INSERT INTO ps_configuration (name, value, id_shop, id_shop_group, date_add, date_upd) "
       "VALUES ('PS_COOKIE_LIFETIME_FO', '5', 1, 1, NOW(), NOW()), "
       "('PS_COOKIE_LIFETIME_FO', '7', NULL, NULL, NOW(), NOW()), "
       "('PS_COOKIE_LIFETIME_FO', '9', 2, 2, NOW(), NOW())",
       {.Path = "/", .LifetimeHours = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestShop shop(Shape::k821, "anon_cookie_settings");
    if (!c.setup.empty())
      shop.Exec(c.setup);
    auto got = shop.live.Run(LoadCookieSettings(shop.live.db(), "ps_", 1));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Path, c.want.Path);
    EXPECT_EQ(got->LifetimeHours, c.want.LifetimeHours);
    EXPECT_EQ(got->SameSite, c.want.SameSite);
  }
}

}  // namespace
}  // namespace tessary::session

// Language and market selection on session records, and the address the market switch sends the
// visitor to.

#include "session/selection.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::session {
namespace {

using cookie::SessionContext;
using ::testing::ElementsAre;

// The record a bootstrap makes for guest 25, connection 31, language 1, currency 1, shop 1.
SessionContext newAnonymous() {
  SessionContext s;
  // The checksum is the CRC-32 of "25|31|1|1|1|", so a test that changes an id here should expect
  // a different one.
  s.Values = {{"date_add", "2024-03-09 17:05:00"},
              {"id_lang", "1"},
              {"id_cart", ""},
              {"id_language", "1"},
              {"iso_code_country", "US"},
              {"id_currency", "1"},
              {"id_shop", "1"},
              {"id_guest", "25"},
              {"id_connections", "31"},
              {"checksum", "973739140"}};
  s.OrderedKeys = {"date_add",
                   "id_lang",
                   "id_cart",
                   "id_language",
                   "iso_code_country",
                   "id_currency",
                   "id_shop",
                   "id_guest",
                   "id_connections",
                   "checksum"};
  // These typed fields repeat ids held as text in Values; keep the two in step when editing the
  // fixture.
  s.LanguageID = 1;
  s.CurrencyID = 1;
  s.ShopID = 1;
  s.GuestID = 25;
  // Placeholders that show whether a record was touched: a selection that changes something
  // empties both, so a surviving "raw" means that nothing was applied.
  s.RawCookie = "raw";
  s.Plaintext = "plain";
  return s;
}

// Two parts are country code and currency, three put a country id in front, and the id is 0 when
// left out. Parts are URL-decoded, trimmed and uppercased, and the first market parameter wins.
// Codes of one or seven letters, an explicit id of 0, a currency of 0 or a wrong number of parts
// give the empty selection.
TEST(MarketSelection, ParsesOnlyWellFormedChoices) {
  struct Case {
    std::string query;
    marketSelection want;
  } cases[] = {
      {"market=CZ:2", {0, "CZ", 2}},
      {"market=56:cz:2", {56, "CZ", 2}},
      {"market=%2056%20:%20cz%20:%202%20", {56, "CZ", 2}},
      {"market=+CZ+:+2", {0, "CZ", 2}},
      {"market=CZE:3", {0, "CZE", 3}},
      {"market=CZ:-2", {0, "CZ", -2}},
      {"a=1&market=FR:1&market=CZ:2", {0, "FR", 1}},
      {"market=0:CZ:2", {}},
      {"market=CZ:0", {}},
      {"market=C:2", {}},
      {"market=CZECHIA:2", {}},
      {"market=CZ:2:3:4", {}},
      {"market=CZ", {}},
      {"market=CZ:x", {}},
      {"market=", {}},
      {"other=CZ:2", {}},
      // Anything but ASCII letters could split the cookie payload into entries of its own.
      {"market=X%7C1%C2%A4logged%7C1:2", {}},
      {"market=C%7C:2", {}},
      {"market=%C3%9F%C3%9F:2", {}},
      {"market=C1:2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestMarketSelection(c.query), c.want) << c.query;
  }
}

// A country id goes to index 5 and the currency to index 6. Without a country id, the currency
// still moves from 5 to 6, which is why id_shop ends up ahead of it in the second case.
TEST(MarketSelection, AppliedMarketPlacesItsKeysAndRecomputesTheChecksum) {
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    std::string currency;
  } cases[] = {
      {"market=56:CZ:2",
       {"date_add",
        "id_lang",
        "id_cart",
        "id_language",
        "iso_code_country",
        "id_country",
        "id_currency",
        "id_shop",
        "id_guest",
        "id_connections",
        "checksum"},
       "2"},
      {"market=CZ:2",
       {"date_add",
        "id_lang",
        "id_cart",
        "id_language",
        "iso_code_country",
        "id_shop",
        "id_currency",
        "id_guest",
        "id_connections",
        "checksum"},
       "2"},
  };
  for (const auto& c : cases) {
    // Applying a market edits the record in place, so each case needs a fresh one.
    SessionContext s = newAnonymous();
    applyRequestMarket(&s, requestMarketSelection(c.query));
    EXPECT_EQ(s.OrderedKeys, c.keys) << c.query;
    EXPECT_EQ(s.Values["iso_code_country"], "CZ");
    EXPECT_EQ(s.Values["id_currency"], c.currency);
    EXPECT_EQ(s.CurrencyID, 2);
    // The ids run guest, connection, language, currency and then a final 1. The country id is not
    // among them, so both cases share one checksum.
    EXPECT_EQ(s.Values["checksum"], "683653994") << c.query;  // crc32("25|31|1|2|1|")
    EXPECT_EQ(s.RawCookie, "");
    EXPECT_EQ(s.Plaintext, "");
  }
}

TEST(MarketSelection, SameMarketChangesNothingAndCountryIDsCount) {
  SessionContext same = newAnonymous();
  // The code is uppercased before the comparison, so "us:1" equals the stored US and currency 1.
  applyRequestMarket(&same, requestMarketSelection("market=us:1"));
  EXPECT_EQ(same.RawCookie, "raw");

  // Country ids 0 and 5 differ, so the choice applies every time but keeps the old id.
  SessionContext withCountry = newAnonymous();
  withCountry.Values["id_country"] = "5";
  withCountry.Values["iso_code_country"] = "CZ";
  withCountry.Values["id_currency"] = "2";
  withCountry.CurrencyID = 2;
  applyRequestMarket(&withCountry, requestMarketSelection("market=CZ:2"));
  EXPECT_EQ(withCountry.RawCookie, "");
  EXPECT_EQ(withCountry.Values["id_country"], "5");

  // A logged-in visitor still gets the new currency, but the checksum stays, because the
  // recomputed one is meant for anonymous records.
  SessionContext loggedIn = newAnonymous();
  loggedIn.IsLoggedIn = true;
  applyRequestMarket(&loggedIn, requestMarketSelection("market=CZ:2"));
  EXPECT_EQ(loggedIn.Values["id_currency"], "2");
  EXPECT_EQ(loggedIn.Values["checksum"], "973739140");
}

TEST(LanguageSelection, AppliedLanguageKeepsOrderOrPlacesKeys) {
  SessionContext s = newAnonymous();
  // Both language keys already exist in this record, so their values change where they stand and
  // the order has to match this copy.
  const auto before = s.OrderedKeys;
  applyRequestLanguage(&s, 2);
  EXPECT_EQ(s.OrderedKeys, before);
  EXPECT_EQ(s.Values["id_lang"], "2");
  EXPECT_EQ(s.Values["id_language"], "2");
  EXPECT_EQ(s.LanguageID, 2);
  EXPECT_EQ(s.Values["checksum"], "3164497450");  // crc32("25|31|2|1|1|")
  EXPECT_EQ(s.RawCookie, "");

  // Neither language key exists here: id_lang goes in at index 1, giving a, id_lang, b, and
  // id_language at index 3, which is then the end.
  SessionContext ab;
  ab.Values = {{"a", "1"}, {"b", "2"}};
  ab.OrderedKeys = {"a", "b"};
  ab.RawCookie = "raw";
  applyRequestLanguage(&ab, 3);
  EXPECT_THAT(ab.OrderedKeys, ElementsAre("a", "id_lang", "b", "id_language"));
  EXPECT_FALSE(ab.Values.contains("checksum"));  // no guest: nothing to checksum

  // Without a connection id no checksum can be computed, and the old value is kept instead of
  // being blanked.
  SessionContext noConnection = newAnonymous();
  noConnection.Values.erase("id_connections");
  applyRequestLanguage(&noConnection, 2);
  EXPECT_EQ(noConnection.Values["checksum"], "973739140");

  // Choosing the current language is no change, and 0 stands for no choice.
  SessionContext unchanged = newAnonymous();
  applyRequestLanguage(&unchanged, 1);
  applyRequestLanguage(&unchanged, 0);
  EXPECT_EQ(unchanged.RawCookie, "raw");
}

// The index is the key's position after the move: taking x out of x, a, b, c and inserting it at 2
// gives a, b, x, c. An index past the end appends a key that is new to the list.
TEST(OrderedKeys, EnsureOrderedKeyMovesInsertsOrAppends) {
  using Keys = std::vector<std::string>;
  struct Case {
    Keys keys;
    std::string key;
    std::size_t index;
    Keys want;
  } cases[] = {
      {{"a", "b", "c"}, "x", 1, {"a", "x", "b", "c"}},
      {{"a", "b"}, "x", 5, {"a", "b", "x"}},
      {{"a", "x", "b"}, "x", 1, {"a", "x", "b"}},
      {{"x", "a", "b", "c"}, "x", 2, {"a", "b", "x", "c"}},
      {{"x", "a"}, "x", 2, {"x", "a"}},  // the list is too short to move it
      {{}, "x", 0, {"x"}},
  };
  // The reference is not const because the call reorders the case's own list.
  for (auto& c : cases) {
    ensureOrderedKey(c.keys, c.key, c.index);
    EXPECT_EQ(c.keys, c.want) << c.key << " at " << c.index;
  }
}

TEST(Checksum, AnonymousChecksumIsCRC32OverBarredIDs) {
  // Every id is followed by a bar, the last one too, so the hashed text is "25|31|1|1|1|".
  const std::vector<std::int64_t> ids{25, 31, 1, 1, 1};
  EXPECT_EQ(anonymousChecksum(ids), "973739140");
  SessionContext s = newAnonymous();
  EXPECT_EQ(anonymousSessionChecksum(&s, 1), "973739140");
  // CurrencyID is still 1 here, so the empty result shows that the ids are read from Values and
  // that a zero there prevents a checksum.
  s.Values["id_currency"] = "0";
  EXPECT_EQ(anonymousSessionChecksum(&s, 1), "");
  EXPECT_EQ(anonymousSessionChecksum(nullptr, 1), "");
}

// The market parameter must go, or the target would ask for the same redirect again. What remains
// is sorted by key, with repeated keys in their original order, and "%26" stays escaped so that it
// cannot split a value. Browsers read "//host" and "/\host" as another site, hence the single
// leading slash and the escaped backslash.
TEST(MarketRedirect, LocationDropsMarketAndStaysOnThisSite) {
  struct Case {
    std::string path;
    std::string query;
    // No value means no redirect, which is the answer when the market parameter is absent or
    // empty.
    std::optional<std::string> want;
  } cases[] = {
      {"/shirt", "market=CZ:2", "/shirt"},
      {"/shirt", "z=1&market=CZ:2&a=2", "/shirt?a=2&z=1"},
      {"/shirt", "b=2&a=x&b=1&market=CZ:2", "/shirt?a=x&b=2&b=1"},
      {"/shirt", "q=a+b%26c&market=CZ:2", "/shirt?q=a+b%26c"},
      {"/", "market=", std::nullopt},
      {"/shirt", "other=1", std::nullopt},
      {"", "market=CZ:2", "/"},
      // An owned path must not become a link to another host.
      {"//evil.example/3-clothes", "market=FR:1", "/evil.example/3-clothes"},
      {"////evil.example/3-clothes", "market=FR:1", "/evil.example/3-clothes"},
      {"/\\evil.example/3-clothes", "market=FR:1", "/%5Cevil.example/3-clothes"},
      // A decoded CR/LF never reaches the header.
      {"/3-clothes\r\nSet-Cookie: x=1", "market=FR:1", "/3-clothes%0D%0ASet-Cookie:%20x=1"},
      {"/caf\xC3\xA9/3-x", "market=FR:1", "/caf%C3%A9/3-x"},
      {"/a?b#c%d", "market=FR:1", "/a%3Fb%23c%25d"},
  };
  for (const auto& c : cases) {
    // The path arrives decoded, so "?", "#" and "%" in it must be escaped again or they would
    // start a query, a fragment or an escape.
    EXPECT_EQ(clearMarketSelectionURL(c.path, c.query), c.want) << c.path << "?" << c.query;
  }
}

}  // namespace
}  // namespace tessary::session

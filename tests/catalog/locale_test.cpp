/*
 * Runs the header locale lookup against live shop databases and compares the language and country
 * options it returns with compact strings. Shop puts the same markets into a database of the
 * requested shape, and describe flattens options so that a whole list is compared at once. Tests
 * that need other settings or broken tables change them in SQL before the lookup, so their
 * expectations are differences from that common data.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/service.hpp"
#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"

namespace tessary::catalog {
namespace {

namespace ps = prestashop;

// Markets of a shop whose default currency is the euro (1): Germany and Slovakia on the default
// (id_currency 0), Czechia in koruna, Austria in dollars, France inactive. Slovakia has only a
// French name. Languages: English (1), French (2, no language_code), inactive German (3).
void addMarkets(ps::Batch& b) {
  const ps::Shape shape = b.shape();
  auto currency = [&](std::int64_t id, std::string name, std::string iso, std::string sign) {
    // The sign is kept in a different place per shape: on the currency row itself in k16, in the
    // per-language rows in k821. With k1730 it is stored nowhere, which is why the expected meta
    // there is a bare code such as CZK.
    if (shape == ps::Shape::k16) {
      b.Add(ps::Currency{.id = id, .name = name, .iso_code = iso, .sign = sign});
    } else {
      b.Add(ps::Currency{.id = id, .name = name, .iso_code = iso});
    }
    if (shape == ps::Shape::k821) {
      // Symbols only in English, so French pages show the bare code.
      b.Add(ps::CurrencyLang{.id_currency = id, .id_lang = 1, .name = name, .symbol = sign});
    }
  };
  currency(2, "Czech koruna", "CZK", "Kč");
  // Lower case here, like the country code cz below, while the expected options show USD and CZ:
  // the service has to upper-case what it reads.
  currency(3, "US dollar", "usd", "$");

  b.Add(ps::Lang{.id = 2, .name = "Français", .iso_code = "fr", .language_code = ""});
  b.Add(ps::Lang{
      .id = 3, .name = "Deutsch", .iso_code = "de", .language_code = "de-de", .active = false});

  b.Add(ps::Country{.id = 1, .iso_code = "DE"});
  b.Add(ps::Country{.id = 2, .iso_code = "cz", .id_currency = 2});
  b.Add(ps::Country{.id = 3, .iso_code = "FR", .active = false});
  b.Add(ps::Country{.id = 4, .iso_code = "SK"});
  b.Add(ps::Country{.id = 5, .iso_code = "AT", .id_currency = 3});
  for (auto [id, lang, name] : std::vector<std::tuple<int, int, std::string>>{{1, 1, "Germany"},
                                                                              {2, 1, "Czechia"},
                                                                              {3, 1, "France"},
                                                                              {5, 1, "Austria"},
                                                                              {1, 2, "Allemagne"},
                                                                              {2, 2, "Tchéquie"},
                                                                              {3, 2, "France"},
                                                                              {4, 2, "Slovaquie"},
                                                                              {5, 2, "Autriche"}}) {
    b.Add(ps::CountryLang{.id_country = id, .id_lang = lang, .name = name});
  }
}

// Joins the fields with slashes, so a blank option reads 0/0///.
std::string describe(const LocaleOption& o) {
  return fmt::format("{}/{}/{}/{}/{}", o.ID, o.CurrencyID, o.Label, o.Code, o.Meta);
}
std::string describe(const std::vector<LocaleOption>& options) {
  std::string out;
  for (const auto& o : options) {
    out += (out.empty() ? "" : "; ") + describe(o);
    // URL is not part of the string, so it is checked here: header options must leave it empty.
    EXPECT_TRUE(o.URL.empty());
  }
  return out;
}

// A test database filled with the markets and a catalog service reading it. The base is
// constructed first, so live.db() is usable when svc is initialised, and the rows are in place
// before a caller can start a lookup.
struct Shop : ps::TestShop {
  std::shared_ptr<Service> svc;
  explicit Shop(ps::Shape shape)
      : ps::TestShop(shape, "locale"), svc(NewService(live.db(), "ps_")) {
    ps::Batch b(shape);
    addMarkets(b);
    b.Apply(db);
  }
  Result<HeaderLocaleData> Get(std::int64_t lang, std::string code) {
    return live.Run(svc->GetHeaderLocale(lang, std::move(code)));
  }
};

// English has a language_code, so its meta is en-us. French has an empty one and falls back to its
// upper-cased iso code, FR. Inactive German is absent.
constexpr std::string_view kLanguages = "1/0/English (English)/EN/en-us; 2/0/Français/FR/FR";

// Labels and order both follow the requested language: options are sorted by label, so Czechia
// comes second in English while Tchéquie ends the French list. Slovakia appears only in French,
// the one language that names it. The language list stays the same whichever language is asked
// for.
TEST(HeaderLocale, MarketsInEverySchemaShape) {
  const struct {
    ps::Shape shape;
    bool drop_country_currency;
    std::int64_t lang;
    std::string_view want;
  } cases[] = {
      {ps::Shape::k16,
       false,
       1,
       "5/3/Austria/AT/USD $; 2/2/Czechia/CZ/CZK Kč; 1/1/Germany/DE/EUR €"},
      {ps::Shape::k16,
       false,
       2,
       "1/1/Allemagne/DE/EUR €; 5/3/Autriche/AT/USD $; 4/1/Slovaquie/SK/EUR €; "
       "2/2/Tchéquie/CZ/CZK Kč"},
      {ps::Shape::k821,
       false,
       1,
       "5/3/Austria/AT/USD $; 2/2/Czechia/CZ/CZK Kč; 1/1/Germany/DE/EUR €"},
      {ps::Shape::k821,
       false,
       2,
       "1/1/Allemagne/DE/EUR; 5/3/Autriche/AT/USD; 4/1/Slovaquie/SK/EUR; 2/2/Tchéquie/CZ/CZK"},
      {ps::Shape::k1730, false, 1, "5/3/Austria/AT/USD; 2/2/Czechia/CZ/CZK; 1/1/Germany/DE/EUR"},
      // No id_currency column at all: every market on the default currency, meta the country.
      {ps::Shape::k1730, true, 1, "5/1/Austria/AT/AT; 2/1/Czechia/CZ/CZ; 1/1/Germany/DE/DE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} lang {}{}",
                             ps::ShapeName(c.shape),
                             c.lang,
                             c.drop_country_currency ? " without country.id_currency" : ""));
    // Each case gets a fresh database, because a dropped column would otherwise still be gone for
    // the cases after it.
    Shop shop(c.shape);
    if (c.drop_country_currency) {
      shop.Exec("ALTER TABLE ps_country DROP COLUMN id_currency");
    }
    Result<HeaderLocaleData> got = shop.Get(c.lang, "");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(describe(got->Countries), c.want);
    EXPECT_EQ(describe(got->Languages), kLanguages);
  }
}

// A code that is empty or matches no listed country picks the first option, here Austria because
// the list is sorted by label. If the list itself is empty, as in German, where no country has a
// name, an option is made from the code: de gives 0/0/DE/DE/DE and an empty code gives 0/0///.
TEST(HeaderLocale, PicksCurrentLanguageAndCountry) {
  Shop shop(ps::Shape::k821);
  constexpr std::string_view kEnglish = "1/0/English (English)/EN/en-us";
  const struct {
    std::int64_t lang;
    std::string code;
    std::string_view language;
    std::string_view country;
  } cases[] = {
      {2, " cz ", "2/0/Français/FR/FR", "2/2/Tchéquie/CZ/CZK"},
      {1, "AT", kEnglish, "5/3/Austria/AT/USD $"},
      {1, "", kEnglish, "5/3/Austria/AT/USD $"},
      {1, "FR", kEnglish, "5/3/Austria/AT/USD $"},  // inactive
      {1, "SK", kEnglish, "5/3/Austria/AT/USD $"},  // no English name
      // Languages not active fall back to the first; their markets are those named in them.
      {3, "de", kEnglish, "0/0/DE/DE/DE"},
      {0, "", kEnglish, "0/0///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("lang {} code '{}'", c.lang, c.code));
    Result<HeaderLocaleData> got = shop.Get(c.lang, c.code);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(describe(got->CurrentLanguage), c.language);
    EXPECT_EQ(describe(got->CurrentCountry), c.country);
  }
}

// Of these settings only '3' is used. A missing row, NULL, empty text, 0, a letter and a trailing
// space all give currency 1, so the value has to be a positive number as a whole.
TEST(HeaderLocale, DefaultCurrencySetting) {
  Shop shop(ps::Shape::k16);
  const struct {
    const char* setting;  // SQL value of PS_CURRENCY_DEFAULT; nullptr deletes the row
    std::int64_t want;
  } cases[] = {
      {nullptr, 1},
      {"NULL", 1},
      {"''", 1},
      {"'0'", 1},
      {"'x'", 1},
      {"'3 '", 1},
      {"'3'", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "no row");
    // Deleting first keeps a row from the previous case from being read instead of, or next to,
    // the one inserted below.
    shop.Exec("DELETE FROM ps_configuration WHERE name = 'PS_CURRENCY_DEFAULT'");
    if (c.setting != nullptr) {
      shop.Exec(
          fmt::format("INSERT INTO ps_configuration (name, value, date_add, date_upd) VALUES "
                      "('PS_CURRENCY_DEFAULT', {}, NOW(), NOW())",
                      c.setting));
    }
    Result<std::int64_t> id = shop.live.Run(shop.svc->defaultCurrencyID());
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, c.want);

    // Germany (id_currency 0) follows the default, sign included.
    Result<HeaderLocaleData> got = shop.Get(1, "DE");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->CurrentCountry.CurrencyID, c.want);
    EXPECT_EQ(got->CurrentCountry.Meta, c.want == 3 ? "USD $" : "EUR €");
  }
}

// Having nothing active is not an error: both lists are empty, the current language stays blank
// and the current country is made from the upper-cased code.
TEST(HeaderLocale, NoActiveLanguageOrCountry) {
  Shop shop(ps::Shape::k821);
  shop.Exec("UPDATE ps_lang SET active = 0; UPDATE ps_country SET active = 0");
  Result<HeaderLocaleData> got = shop.Get(1, "sk");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Languages.empty());
  EXPECT_TRUE(got->Countries.empty());
  EXPECT_EQ(describe(got->CurrentLanguage), "0/0///");
  EXPECT_EQ(describe(got->CurrentCountry), "0/0/SK/SK/SK");

  Result<HeaderLocaleData> no_code = shop.Get(1, "");
  ASSERT_TRUE(no_code.has_value()) << no_code.error().Message();
  EXPECT_EQ(describe(no_code->CurrentCountry), "0/0///");
}

// The answer depends on the schema shape, and an unknown table answers false instead of failing.
// In this shape a country can name its currency, but there is no column for a sign or symbol.
TEST(HeaderLocale, ColumnExists) {
  Shop shop(ps::Shape::k1730);
  const struct {
    std::string table, column;
    bool want;
  } cases[] = {
      {"ps_country", "id_currency", true},
      {"ps_currency", "sign", false},
      {"ps_currency_lang", "symbol", false},
      {"ps_currency", "iso_code", true},
      {"nope_country", "id_currency", false},
  };
  for (const auto& c : cases) {
    Result<bool> got = shop.live.Run(shop.svc->columnExists(c.table, c.column));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.table << "." << c.column;
  }
}

// Each case drops a different table the lookup needs, and the error has to name that table. Unlike
// an unknown language or code, a failed query must not end in a fallback option. A new shop per
// case keeps one dropped table from causing the failure of the next.
TEST(HeaderLocale, DatabaseErrorsEndTheCallWithAnEmptyRecord) {
  const struct {
    const char* name;
    const char* sql;
    const char* table;
  } cases[] = {
      {"configuration", "DROP TABLE ps_configuration", "ps_configuration"},
      {"languages", "DROP TABLE ps_lang", "ps_lang"},
      {"countries", "DROP TABLE ps_country_lang", "ps_country_lang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shop shop(ps::Shape::k821);
    shop.Exec(c.sql);
    Result<HeaderLocaleData> got = shop.Get(1, "DE");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().IsNotFound());
    EXPECT_NE(got.error().Message().find(c.table), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace tessary::catalog

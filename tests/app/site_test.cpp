// The shop's name, e-mail and telephone as start-up reads them for the pages.

#include "app/site.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prestashop/fixture.hpp"
#include "prestashop/live.hpp"
#include "support/testdb.hpp"

namespace tessary::app {
namespace {

namespace ps = prestashop;

// Each value is looked up from the narrowest source to the widest: the setting, then the shop's
// row, then its group's row, then the global row.
TEST(LoadSite, SettingsOverTheShopsOwnOverItsGroupsOverGlobalValues) {
  const auto db = testsupport::CreateDatabase("site");
  ps::CreateShop(db, ps::Shape::k821);
  ps::Batch b(ps::Shape::k821);
  // Shop 2 in group 2 next to the base shop 1 (group 1).
  b.Add(ps::Shop{.id = 2, .id_shop_group = 2, .name = "Second"});
  b.Add(ps::Configuration{.name = "PS_SHOP_NAME", .value = "Global name"});
  b.Add(ps::Configuration{.name = "PS_SHOP_NAME", .value = "Shop two", .id_shop = 2, .id_shop_group = 2});
  b.Add(ps::Configuration{.name = "PS_SHOP_EMAIL", .value = "global@shop.test"});
  // A row with a group but no shop applies to the shops of that group. Shop 2 has no e-mail row of
  // its own, so it gets this one.
  b.Add(ps::Configuration{.name = "PS_SHOP_EMAIL", .value = "group2@shop.test", .id_shop_group = 2});
  b.Add(ps::Configuration{.name = "PS_SHOP_EMAIL", .value = "group1@shop.test", .id_shop_group = 1});
  // An empty shop value hides the global one: the shop has no telephone.
  b.Add(ps::Configuration{.name = "PS_SHOP_PHONE", .value = "+33 1 00 00 00 00"});
  b.Add(ps::Configuration{.name = "PS_SHOP_PHONE", .value = "", .id_shop = 2, .id_shop_group = 2});
  b.Apply(db);
  ps::LiveDB live(db);

  struct Case {
    std::string name, shopID, nameSetting, emailSetting;
    std::string wantName, wantEmail, wantPhone;
  };
  // Shop 1 has only a group e-mail, so its name and telephone fall through to the global rows.
  // Shop 9 does not exist and belongs to no group, which leaves the global rows alone. The markup
  // and accents in the third name must come back unchanged, as no escaping is done at this stage.
  const std::vector<Case> cases = {
      {"shop 1: global name and phone, its group's e-mail", "1", "", "", "Global name",
       "group1@shop.test", "+33 1 00 00 00 00"},
      {"shop 2: its own values", "2", "", "", "Shop two", "group2@shop.test", ""},
      {"settings win", "2", "Maison <Réglée>", "contact@setting.test", "Maison <Réglée>",
       "contact@setting.test", ""},
      {"unknown shop: the global values", "9", "", "", "Global name", "global@shop.test",
       "+33 1 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.PrestaShopTablePrefix = "ps_";
    cfg.PrestaShopShopID = c.shopID;
    cfg.ShopName = c.nameSetting;
    cfg.ShopEmail = c.emailSetting;
    cfg.CardImageType = "small_default";
    // Run drives the loading coroutine to its end on the live connection, so the result is ready
    // on return.
    const auto site = live.Run(LoadSite(live.db(), cfg));
    ASSERT_TRUE(site.has_value()) << site.error().Message();
    EXPECT_EQ(site->ShopName, c.wantName);
    EXPECT_EQ(site->Email, c.wantEmail);
    EXPECT_EQ(site->Phone, c.wantPhone);
    // No case sets a product image type, so this is the default of the configuration, while the
    // card type is the one set above.
    EXPECT_EQ(site->ProductImageType, "large_default");
    EXPECT_EQ(site->CardImageType, "small_default");
  }
}

// Absent rows give empty strings and a successful result. Only a failing query is an error, and a
// table prefix that matches no table provokes one.
TEST(LoadSite, AShopWithoutTheValuesHasNone) {
  const auto db = testsupport::CreateDatabase("site_empty");
  ps::CreateShop(db, ps::Shape::k821);
  ps::LiveDB live(db);
  config::Config cfg;
  cfg.PrestaShopTablePrefix = "ps_";
  cfg.PrestaShopShopID = "1";
  const auto site = live.Run(LoadSite(live.db(), cfg));
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  EXPECT_EQ(site->ShopName, "");
  EXPECT_EQ(site->Email, "");
  EXPECT_EQ(site->Phone, "");
  // A missing table is an error for start-up to report.
  cfg.PrestaShopTablePrefix = "none_";
  EXPECT_FALSE(live.Run(LoadSite(live.db(), cfg)).has_value());
}

}  // namespace
}  // namespace tessary::app

#include "cookie/static_token.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cookie/helpers.hpp"

namespace tessary::cookie {
namespace {

// Tokens read from a real PrestaShop 8.2.1 page, for a logged-in customer and for a guest.
TEST(StaticToken, MatchesRealShopPages) {
  const auto doc = testing::LoadVectors("prestashop_static_token.json");
  const std::string key = testing::Str(doc, "cookie_key");
  for (const auto& c : doc.at("cases").as_array()) {
    SessionContext s;
    const std::string id = testing::Str(c, "id_customer");
    if (!id.empty()) {
      s.IsLoggedIn = true;
      s.CustomerID = std::stoll(id);
      s.Values["passwd"] = testing::Str(c, "passwd");
    }
    EXPECT_EQ(StaticToken(key, s), testing::Str(c, "token")) << "id_customer=" << id;
  }
}

TEST(StaticToken, GuestTokenForAnonymousAndUnknownForNoKey) {
  SessionContext anonymous;
  anonymous.CustomerID = 2;  // not logged in: PrestaShop uses the guest token
  SessionContext guest;
  EXPECT_EQ(StaticToken("k", anonymous), StaticToken("k", guest));
  EXPECT_EQ(StaticToken("", guest), "");
}

}  // namespace
}  // namespace tessary::cookie

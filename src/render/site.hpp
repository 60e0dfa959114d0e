#pragma once

// What the pages show of the shop itself, read once at start-up.

#include <string>

namespace tessary::render {

struct Site {
  std::string ShopName;  ///< PS_SHOP_NAME or SHOP_NAME; empty gives the fixed brand mark
  std::string Email;     ///< PS_SHOP_EMAIL or SHOP_EMAIL; empty leaves its link out
  std::string Phone;     ///< PS_SHOP_PHONE or SHOP_PHONE; empty leaves its link out
  std::string ProductImageType = "large_default";  ///< PRODUCT_IMAGE_TYPE
  std::string CardImageType = "home_default";      ///< CARD_IMAGE_TYPE
};

}  // namespace tessary::render

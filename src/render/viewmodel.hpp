#pragma once

// The plain records a page handler fills and hands to the render engine. They own only their
// catalog values; the session, customer and cart records belong to the handler that filled them and
// live for the request. The engine and the components never change them.

#include <string>
#include <vector>

#include "cart/service.hpp"
#include "catalog/service.hpp"
#include "cookie/session.hpp"
#include "customer/service.hpp"

namespace tessary::viewmodel {

struct ProductPageData {
  catalog::ProductPageData Product;
  std::string CategoryURL;  ///< empty when the product has no category or no category rule
  std::vector<catalog::MenuItem> Menu;  ///< every URL filled
  catalog::HeaderLocaleData Locale;     ///< every option's URL filled
  const cookie::SessionContext* Session = nullptr;
  const customer::Profile* Customer = nullptr;  ///< null for a guest
  const cart::Summary* CartSummary = nullptr;   ///< null when the session has no cart
  std::string ShopBaseURL;  ///< PRESTASHOP_BASE_URL unchanged; may be empty
  /// PrestaShop's static form token for the add-to-cart form; empty when the shop's cookie key is
  /// unknown, and then the form sends none.
  std::string StaticToken;
};

struct CategoryPageData {
  catalog::CategoryPageData Category;  ///< each card's URL filled
  std::vector<catalog::MenuItem> Menu;
  catalog::HeaderLocaleData Locale;
  const cookie::SessionContext* Session = nullptr;
  const customer::Profile* Customer = nullptr;
  const cart::Summary* CartSummary = nullptr;
  std::string ShopBaseURL;
  /// Links to the neighbouring pages of the grid ("page" query parameter); empty when there is
  /// no such page.
  std::string PrevPageURL;
  std::string NextPageURL;
};

}  // namespace tessary::viewmodel

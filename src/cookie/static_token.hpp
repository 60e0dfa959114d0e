#pragma once

// PrestaShop's static form token (Tools::getToken(false)), which its cart controller checks for a
// logged-in customer before it adds a product.

#include <string>
#include <string_view>

#include "cookie/session.hpp"

namespace tessary::cookie {

/// Lowercase hex md5 of `cookieKey` (the installation's _COOKIE_KEY_) followed by the customer id
/// and the cookie's "passwd" entry for a logged-in session; md5 of the key alone otherwise. Empty
/// when `cookieKey` is empty (the token is then unknown and the form sends none).
[[nodiscard]] std::string StaticToken(std::string_view cookieKey, const SessionContext& session);

}  // namespace tessary::cookie

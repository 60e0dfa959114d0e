#pragma once

#include <string>

namespace tessary::cookie {

/// The cookie codec's settings, filled from the server settings by `CookieConfig`.
struct Config {
  std::string Version;     ///< PrestaShop version text
  std::string CookieName;  ///< the cookie name derived with no request host
  std::string CookieKey;   ///< php-encryption key text (136 hex characters)
  std::string CookieIV;    ///< PrestaShop's cookie IV setting (enters the payload checksum)
  std::string ProjectRoot;
  std::string BootstrapPath;
};

}  // namespace tessary::cookie

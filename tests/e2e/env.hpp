#pragma once

// Settings under which the real binary starts: two fresh databases on the test MariaDB.

#include <map>
#include <string>
#include <string_view>

namespace tessary::e2e {

/// APP_DB_DSN and PRESTASHOP_DB_DSN (fresh databases named after `hint`, over the unix socket; the
/// shop's holds an 8.2.1-shaped PrestaShop schema with the base shop rows),
/// PRESTASHOP_COOKIE_KEY (the key of tests/data/vectors/php_encryption.json), PRESTASHOP_COOKIE_IV,
/// and PRESTASHOP_PROXY_TARGET on a closed 127.0.0.1 port (replace it to give the proxy an
/// upstream). For DATABASE tests; throws when the test server is not reachable.
std::map<std::string, std::string> BaseEnv(std::string_view hint);

}  // namespace tessary::e2e

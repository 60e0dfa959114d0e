/*
 * Prepares what the server needs to start in a test: creates an application and a shop database
 * named after the hint, gives the shop one its tables, and returns the settings that point to
 * both. The cookie key is read from the PHP encryption vectors, so the server works with the same
 * key as those samples.
 */
#include "e2e/env.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "e2e/harness.hpp"
#include "prestashop/fixture.hpp"
#include "support/testdb.hpp"

namespace tessary::e2e {

namespace {

std::string cookieKey() {
  std::string path = TESSARY_DATA_DIR;
  path.append("/vectors/php_encryption.json");
  std::ifstream in(path);
  if (!in) {
    // Reuses the path as the message, giving "cannot read " followed by the file.
    path.insert(0, "cannot read ");
    throw std::runtime_error(path);
  }
  std::stringstream text;
  text << in.rdbuf();
  return std::string(boost::json::parse(text.str()).at("key").as_string());
}

}  // namespace

std::map<std::string, std::string> BaseEnv(std::string_view hint) {
  const auto app = testsupport::CreateDatabase(std::string(hint) + "_app");
  const auto presta = testsupport::CreateDatabase(std::string(hint) + "_presta");
  // Start-up reads the shop's URL rules, so the shop database needs PrestaShop's tables.
  prestashop::CreateShop(presta, prestashop::Shape::k821);
  return {
      {"APP_DB_DSN", app.unix_dsn},
      {"PRESTASHOP_DB_DSN", presta.unix_dsn},
      {"PRESTASHOP_COOKIE_KEY", cookieKey()},
      {"PRESTASHOP_COOKIE_IV", "test-iv"},
      {"PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:" + std::to_string(ClosedPort())},
  };
}

}  // namespace tessary::e2e

// Arbitrary Host header texts (and base URLs) through the cookie-domain rule and the cookie name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

using namespace tessary::config;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void checkName(const std::string& name) {
  constexpr std::string_view kPrefix = "PrestaShop-";
  check(name.size() == kPrefix.size() + 32 && name.starts_with(kPrefix));
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i)
    check(isLowerHex(name[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string domain = normalizedCookieDomain(input);
  if (!domain.empty()) {
    // A piece of the input, a dotted name, never with a port or path left on it.
    check(input.find(domain) != std::string_view::npos);
    check(domain.find('.') != std::string::npos);
    check(domain.find_first_of(":/") == std::string::npos);
  }
  // The port is not part of the domain.
  if (input.find_first_of(":/") == std::string_view::npos)
    check(normalizedCookieDomain(std::string(input) + ":8443") == domain);

  Config cfg;
  cfg.PrestaShopVersion = "8.1.2";
  cfg.PrestaShopShopID = "1";
  cfg.PrestaShopBaseURL = std::string(input);
  cfg.PrestaShopProxyTarget = "http://127.0.0.1:8081";
  const std::string name = cfg.DeriveCookieName(input);
  checkName(name);
  checkName(cfg.DeriveCookieName(""));
  // With no host the base URL (here the same text) names the domain, and the proxy target
  // (an address) adds none: either way the same name.
  check(cfg.DeriveCookieName("") == name);
  return 0;
}

/*
 * Reduces a host or URL text to the domain used in the cookie name, cutting the scheme first, then
 * port and path, and giving nothing for dotless names and IPv4 addresses.
 */
#include "config/config.hpp"

namespace tessary::config {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Four dot-separated decimals 0-255 without leading zeros, the first not 0: the addresses for
// which PrestaShop leaves the cookie domain out.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Three digits at most keep `value` below 1000, so the sum cannot overflow; the empty check
    // also refuses "1.2.3.4.", whose trailing dot leaves an empty fifth part.
    if (part.empty() || part.size() > 3)
      return false;
    for (char c : part) {
      if (c < '0' || c > '9')
        return false;
    }
    if (part.size() > 1 && part.front() == '0')
      return false;
    int value = 0;
    for (char c : part)
      value = value * 10 + (c - '0');
    if (value > 255 || (parts == 0 && value == 0))
      return false;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::string normalizedCookieDomain(std::string_view input) {
  std::size_t scheme = 0;
  while (scheme < input.size() && isWordChar(input[scheme]))
    ++scheme;
  if (scheme > 0 && input.substr(scheme).starts_with("://"))
    input.remove_prefix(scheme + 3);
  const std::string_view domain = input.substr(0, input.find_first_of(":/"));
  if (domain.find('.') == std::string_view::npos || isIPv4(domain))
    return {};
  return std::string(domain);
}

}  // namespace tessary::config

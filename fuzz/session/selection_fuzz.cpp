// Query strings, paths and Host headers from outside: the market choice, the redirect address
// and the cookie domain must stay within what a header and the cookie payload can carry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cookie/session.hpp"
#include "session/placement.hpp"
#include "session/selection.hpp"

namespace {

using namespace tessary;

void Check(bool ok) {
  if (!ok)
    __builtin_trap();
}

bool headerSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the decoded path, the rest the raw query (and the Host header).
  const auto nl = input.find('\n');
  const std::string_view path = input.substr(0, nl);
  const std::string_view query = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  const auto market = session::requestMarketSelection(query);
  if (!market.Empty()) {
    Check(market.CountryISO.size() >= 2 && market.CountryISO.size() <= 3);
    for (char c : market.CountryISO)
      Check(c >= 'A' && c <= 'Z');
    Check(market.CurrencyID != 0);
  }
  cookie::SessionContext s;
  s.Values["id_guest"] = "1";
  s.Values["id_connections"] = "2";
  s.Values["id_currency"] = "1";
  session::applyRequestMarket(&s, market);
  for (const auto& [k, v] : s.Values) {
    Check(v.find('|') == std::string::npos && v.find("\xC2\xA4") == std::string::npos);
  }

  if (auto location = session::clearMarketSelectionURL(path, query)) {
    Check(!location->empty() && location->front() == '/');
    Check(location->size() < 2 || (*location)[1] != '/');
    Check(headerSafe(*location));
  }

  const std::string domain = session::requestCookieDomain(query);
  Check(headerSafe(domain) && domain.find(';') == std::string::npos &&
        domain.find(',') == std::string::npos);
  return 0;
}

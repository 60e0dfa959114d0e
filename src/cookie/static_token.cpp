#include "cookie/static_token.hpp"

#include <string>

#include "common/digest.hpp"

namespace tessary::cookie {

std::string StaticToken(std::string_view cookieKey, const SessionContext& session) {
  if (cookieKey.empty())
    return {};
  std::string input(cookieKey);
  if (session.IsLoggedIn && session.CustomerID) {
    input += std::to_string(*session.CustomerID);
    if (auto it = session.Values.find("passwd"); it != session.Values.end())
      input += it->second;
  }
  // Only a broken OpenSSL build refuses MD5: send no token rather than a wrong one.
  return digest::MD5Hex(input).value_or(std::string());
}

}  // namespace tessary::cookie

#include "cookie/static_token.hpp"

#include <array>
#include <string>

#include <openssl/evp.h>

#include "common/text.hpp"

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
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr) != 1)
    return {};  // only a broken OpenSSL build refuses MD5: send no token rather than a wrong one
  return text::EncodeHex({reinterpret_cast<const char*>(digest.data()), len});
}

}  // namespace tessary::cookie

#include "cookie/static_token.hpp"

#include <array>
#include <string>

#include <openssl/evp.h>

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace tessary::cookie

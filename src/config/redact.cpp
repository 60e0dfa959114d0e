// Showing settings to an operator without their secrets.

#include <array>

#include <openssl/evp.h>

#include "common/text.hpp"
#include "config/config.hpp"

namespace tessary::config {

std::string SecretFingerprint(std::string_view secret) {
  if (secret.empty())
    return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len < 4) {
    return "sha256:?";
  }
  return "sha256:" + text::EncodeHex({reinterpret_cast<const char*>(digest.data()), 4});
}

std::string RedactDSN(std::string_view dsn) {
  // The database layer reads a DSN from the right: the database after the last "/", the address
  // after the last "@" before it, so the password may itself hold "@", ":" or "/".
  const std::size_t slash = dsn.rfind('/');
  const std::string_view head = dsn.substr(0, slash);
  const std::size_t at = head.rfind('@');
  if (at == std::string_view::npos)
    return std::string(dsn);
  const std::size_t colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at)
    return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += "***";
  out.append(dsn.substr(at));
  return out;
}

}  // namespace tessary::config

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::cookie {

/// How a session record came about.
enum class ParseStatus { Decoded, Anonymous, Invalid };

/// "decoded", "anonymous" or "invalid".
[[nodiscard]] constexpr const char* ToString(ParseStatus s) noexcept {
  switch (s) {
    case ParseStatus::Decoded:
      return "decoded";
    case ParseStatus::Anonymous:
      return "anonymous";
    case ParseStatus::Invalid:
      return "invalid";
  }
  return "anonymous";
}

/// The visitor's PrestaShop session for one request. `Values` and `OrderedKeys` are what the codec
/// writes; the typed fields are views of the matching entries. Owned by one request.
struct SessionContext {
  std::string RawCookie;  ///< the cookie value as received or last written; emptied on change
  std::string Plaintext;  ///< the decrypted payload as received; emptied on change
  std::string CookieName;
  std::optional<std::int64_t> CustomerID;
  std::optional<std::int64_t> CartID;
  std::optional<std::int64_t> LanguageID;
  std::optional<std::int64_t> CurrencyID;
  std::optional<std::int64_t> ShopID;
  std::optional<std::int64_t> GuestID;
  bool IsLoggedIn = false;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
  std::unordered_map<std::string, std::string> Values;
  std::vector<std::string> OrderedKeys;
  cookie::ParseStatus ParseStatus = ParseStatus::Anonymous;
};

}  // namespace tessary::cookie

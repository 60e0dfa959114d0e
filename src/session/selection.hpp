#pragma once

// The language and market a request asks for, applied to the visitor's session record, and the
// address the market switch redirects to. Pure functions on plain values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cookie/session.hpp"

namespace tessary::session {

/// A parsed "market" choice. The all-empty value makes no choice.
struct marketSelection {
  std::int64_t CountryID = 0;  ///< 0 when the choice names no country id
  std::string CountryISO;      ///< 2 or 3 ASCII letters, upper case
  std::int64_t CurrencyID = 0;

  [[nodiscard]] bool Empty() const noexcept { return CountryISO.empty() || CurrencyID == 0; }
  bool operator==(const marketSelection&) const = default;
};

/// The decoded query parameters in their order; a pair with a bad escape or a bare ";" is left
/// out, "+" stands for a space, a pair without "=" has an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

/// The session's language id; 0 without a session or language.
[[nodiscard]] std::int64_t sessionLanguageID(const cookie::SessionContext* session);

/// Sets the language (typed field, "id_lang", "id_language", their places, the anonymous
/// checksum) and empties Plaintext and RawCookie, unless `languageID` is 0 or already the
/// session's.
void applyRequestLanguage(cookie::SessionContext* session, std::int64_t languageID);

/// The choice of the first "market" parameter of `rawQuery`: "id:ISO:currency" or
/// "ISO:currency", ids non-zero integers, ISO code 2 or 3 ASCII letters (anything else could
/// smuggle separators into the cookie payload). No choice for anything else.
[[nodiscard]] marketSelection requestMarketSelection(std::string_view rawQuery);

/// Sets the market (country code, optional country id, currency) unless it is already the
/// session's; empties Plaintext and RawCookie when it changes anything.
void applyRequestMarket(cookie::SessionContext* session, const marketSelection& selection);

/// The anonymous checksum over the session's guest, connection, currency and shop entries and
/// `languageID`; empty when the guest, connection or currency is missing or 0.
[[nodiscard]] std::string anonymousSessionChecksum(const cookie::SessionContext* session,
                                                   std::int64_t languageID);

/// CRC-32 (IEEE) of each value in decimal followed by "|", as an unsigned decimal number.
[[nodiscard]] std::string anonymousChecksum(std::span<const std::int64_t> values);

/// Moves (or adds) `key` to position `index` of `keys`; see the session payload's key layout.
void ensureOrderedKey(std::vector<std::string>& keys, std::string_view key, std::size_t index);

/// The address without its "market" parameters, when the query has a non-empty one: the decoded
/// path re-encoded (so no control byte can reach a header) with a leading run of "/" collapsed
/// to one (so it can never name another host), then the other parameters form-encoded and sorted
/// by name.
[[nodiscard]] std::optional<std::string> clearMarketSelectionURL(std::string_view decodedPath,
                                                                 std::string_view rawQuery);

/// Every byte outside the path characters (unreserved, sub-delims, ":", "@", "/") as %XX.
[[nodiscard]] std::string escapePath(std::string_view path);

}  // namespace tessary::session

/*
 * Reads the visitor's market choice from the query and writes language and market choices into the
 * decoded session record. Both apply functions return early when nothing would change; otherwise
 * they update the values, the key order and the anonymous checksum, then clear the stored cookie
 * text. That cleared text is what makes shouldSetSessionCookie ask for a new cookie. The
 * middleware applies the language first, so the market's checksum already covers the new language
 * id. Once the cookie is set, clearMarketSelectionURL gives the address to redirect to without the
 * choice.
 */
#include "session/selection.hpp"

#include <algorithm>
#include <map>

#include <zlib.h>

#include "common/percent.hpp"
#include "common/text.hpp"
#include "cookie/session.hpp"

namespace tessary::session {
namespace {

using cookie::SessionContext;

// Zero-based places in OrderedKeys that ensureOrderedKey aims for; in a list too short to reach
// the place, a new key goes to the end.
constexpr std::size_t kLangPos = 1;
constexpr std::size_t kLanguagePos = 3;
constexpr std::size_t kCountryISOPos = 4;
constexpr std::size_t kCountryIDPos = 5;
constexpr std::size_t kCurrencyPos = 6;

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isPathChar(unsigned char c) {
  // Unreserved, sub-delims, ":", "@" and the segment separator.
  static constexpr std::string_view kOthers = "!$&'()*+,;=:@/";
  // "%", "?" and "#" are not in the set, so escapePath encodes them and a decoded path cannot
  // start a query or a fragment.
  return isUnreserved(c) || kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

// Form encoding of one name or value: unreserved bytes stay, space is "+", the rest %XX.
void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, c);
    }
  }
}

std::optional<std::string> unescapeQueryPart(std::string_view s) {
  std::string plus(s);
  // Plus signs must turn into spaces before percent-decoding: "a%2Bb+c" gives "a+b c", while the
  // other order would also turn the encoded plus into a space.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  auto decoded = PercentDecode(plus);
  if (!decoded)
    return std::nullopt;
  return std::move(*decoded);
}

bool isISOCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 3)
    return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The result is a view into the session's own string, so it must not be used after that entry is
// changed or removed. A missing key reads as empty text.
std::string_view entry(const SessionContext& s, const std::string& key) {
  auto it = s.Values.find(key);
  return it == s.Values.end() ? std::string_view() : std::string_view(it->second);
}

std::int64_t entryInt(const SessionContext& s, const std::string& key) {
  // A missing or unparsable entry becomes 0, which the checksum code treats as an absent id.
  return text::ParseInt64(entry(s, key)).value_or(0);
}

// Stores a changed anonymous checksum; a session without the ids it covers keeps its old one.
void updateChecksum(SessionContext& s, std::int64_t languageID) {
  if (s.IsLoggedIn)
    return;
  // The ids are read from Values, not from the typed fields, so callers must store their new
  // values there before calling this.
  std::string sum = anonymousSessionChecksum(&s, languageID);
  if (sum.empty())
    return;
  s.Values["checksum"] = std::move(sum);
  if (std::find(s.OrderedKeys.begin(), s.OrderedKeys.end(), "checksum") == s.OrderedKeys.end())
    s.OrderedKeys.emplace_back("checksum");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A part holding a ";" is dropped whole, and the parts around it are still read.
    if (part.empty() || part.find(';') != std::string_view::npos)
      continue;
    // Without "=" the whole part is the name and the value is empty: "a=1&&b" gives ("a", "1") and
    // ("b", "").
    const auto eq = part.find('=');
    auto key = unescapeQueryPart(part.substr(0, eq));
    auto value =
        unescapeQueryPart(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // A name or value that fails to decode loses only its own pair, not the rest of the query.
    if (!key || !value)
      continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::int64_t sessionLanguageID(const SessionContext* session) {
  if (session == nullptr || !session->LanguageID)
    return 0;
  return *session->LanguageID;
}

// Moves or inserts `key` so that it stands at `index` where the list is long enough. With index 1,
// [a, b, c, k] becomes [a, k, b, c]. `key` must not be a view into `keys`, because the erase
// happens before the text is copied.
void ensureOrderedKey(std::vector<std::string>& keys, std::string_view key, std::size_t index) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it != keys.end()) {
    const auto at = static_cast<std::size_t>(it - keys.begin());
    // A key already in a list that does not reach `index` stays where it is.
    if (at == index || keys.size() <= index)
      return;
    keys.erase(it);
  }
  // The size is tested again because the erase shortened the list: [k, a] with index 1 shrinks to
  // [a], and the key is appended to give [a, k].
  if (keys.size() > index) {
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(index), std::string(key));
  } else {
    keys.emplace_back(key);
  }
}

void applyRequestLanguage(SessionContext* session, std::int64_t languageID) {
  // An id of 0 means that no language was found, so the session keeps its own.
  if (session == nullptr || languageID == 0 || languageID == sessionLanguageID(session))
    return;
  session->LanguageID = languageID;
  const std::string text = std::to_string(languageID);
  session->Values["id_lang"] = text;
  session->Values["id_language"] = text;
  ensureOrderedKey(session->OrderedKeys, "id_lang", kLangPos);
  ensureOrderedKey(session->OrderedKeys, "id_language", kLanguagePos);
  updateChecksum(*session, languageID);
  // An emptied RawCookie differs from the text the browser sent, so shouldSetSessionCookie returns
  // true and the record is encoded again.
  session->Plaintext.clear();
  session->RawCookie.clear();
}

marketSelection requestMarketSelection(std::string_view rawQuery) {
  std::string value;
  bool found = false;
  // The first "market" parameter decides, even when its value is blank; later ones are not looked
  // at.
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == "market") {
      value = std::move(v);
      found = true;
      break;
    }
  }
  if (!found)
    return {};
  const std::string_view market = text::TrimASCIISpace(value);
  if (market.empty())
    return {};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = market.find(':', start);
    // Empty parts are kept, so "FR:" yields "FR" and "" and fails at the currency below instead of
    // passing as a shorter form. The parts are views into `value`, which must stay unchanged until
    // they are read.
    parts.push_back(market.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos)
      break;
    start = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3)
    return {};
  // Two forms are accepted. "8:fr:1" sets country id 8, ISO code "FR" and currency 1; "fr:1" has
  // no country id, so `next` stays 0 and the code is read from the first part. Any bad part
  // rejects the whole choice.
  marketSelection out;
  std::size_t next = 0;
  if (parts.size() == 3) {
    auto id = text::ParseInt64(text::TrimASCIISpace(parts[0]));
    if (!id || *id == 0)
      return {};
    out.CountryID = *id;
    next = 1;
  }
  out.CountryISO = text::ToUpperASCII(text::TrimASCIISpace(parts[next]));
  auto currency = text::ParseInt64(text::TrimASCIISpace(parts[next + 1]));
  // The code was put in upper case above, which isISOCode needs because it accepts only two or
  // three letters from A to Z.
  if (!currency || *currency == 0 || !isISOCode(out.CountryISO))
    return {};
  out.CurrencyID = *currency;
  return out;
}

void applyRequestMarket(SessionContext* session, const marketSelection& selection) {
  if (session == nullptr || selection.Empty())
    return;
  const std::string currentISO =
      text::ToUpperASCII(text::TrimASCIISpace(entry(*session, "iso_code_country")));
  const std::int64_t currentCurrency = session->CurrencyID.value_or(0);
  const std::int64_t currentCountry = entryInt(*session, "id_country");
  // Without this early return, repeating the current choice would clear RawCookie and cause a
  // needless rewrite of the cookie.
  if (selection.CountryISO == currentISO && selection.CurrencyID == currentCurrency &&
      selection.CountryID == currentCountry) {
    return;
  }
  session->CurrencyID = selection.CurrencyID;
  session->Values["iso_code_country"] = selection.CountryISO;
  if (selection.CountryID > 0) {
    session->Values["id_country"] = std::to_string(selection.CountryID);
    ensureOrderedKey(session->OrderedKeys, "id_country", kCountryIDPos);
  }
  session->Values["id_currency"] = std::to_string(selection.CurrencyID);
  ensureOrderedKey(session->OrderedKeys, "iso_code_country", kCountryISOPos);
  ensureOrderedKey(session->OrderedKeys, "id_currency", kCurrencyPos);
  // This has to follow the write of "id_currency" above, because the checksum reads the currency
  // from Values.
  updateChecksum(*session, sessionLanguageID(session));
  session->Plaintext.clear();
  session->RawCookie.clear();
}

std::string anonymousChecksum(std::span<const std::int64_t> values) {
  std::string text;
  for (std::int64_t v : values) {
    // Each number is followed by a bar, the last one included: 5, 9, 1, 2, 1 becomes "5|9|1|2|1|".
    // The order of the values therefore changes the result.
    text += std::to_string(v);
    text.push_back('|');
  }
  // Calling crc32 with a null buffer returns zlib's starting value. The final cast keeps 32 bits,
  // since uLong can be wider, and the sum is printed as an unsigned decimal.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return std::to_string(static_cast<std::uint32_t>(crc));
}

std::string anonymousSessionChecksum(const SessionContext* session, std::int64_t languageID) {
  if (session == nullptr)
    return {};
  const std::int64_t guest = entryInt(*session, "id_guest");
  const std::int64_t connection = entryInt(*session, "id_connections");
  const std::int64_t currency = entryInt(*session, "id_currency");
  const std::int64_t shop = entryInt(*session, "id_shop");
  // Guest, connection and currency are required, and empty text tells updateChecksum to leave the
  // old sum alone. A missing shop id does not stop the calculation; it enters the sum as 0.
  if (guest == 0 || connection == 0 || currency == 0)
    return {};
  const std::int64_t values[] = {guest, connection, languageID, currency, shop};
  return anonymousChecksum(values);
}

// Expects a decoded path: a "%" in the input becomes "%25", so text that is already escaped would
// be escaped twice.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::optional<std::string> clearMarketSelectionURL(std::string_view decodedPath,
                                                   std::string_view rawQuery) {
  auto params = parseQuery(rawQuery);
  auto market =
      std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "market"; });
  // No value means that no redirect is needed. The address built below has no "market" parameter,
  // so the request that follows the redirect stops here and cannot loop.
  if (market == params.end() || market->second.empty())
    return std::nullopt;

  // "//host/x" would name another host to the browser; one leading "/" keeps it on this site.
  const auto first = decodedPath.find_first_not_of('/');
  if (first == std::string_view::npos) {
    decodedPath = "/";
  } else if (first > 1) {
    // Keeps exactly one slash: in "//host/x" the first other character is at 2, so one byte is
    // removed and "/host/x" remains.
    decodedPath.remove_prefix(first - 1);
  }
  std::string out = decodedPath.empty() ? std::string("/") : escapePath(decodedPath);
  if (out.front() != '/')
    out.insert(out.begin(), '/');

  // The map sorts parameters by name, while values of a repeated name keep their order:
  // "b=2&a=1&b=3&market=fr:1" becomes "?a=1&b=2&b=3".
  std::map<std::string, std::vector<std::string>> rest;
  for (auto& [k, v] : params) {
    if (k != "market")
      rest[k].push_back(std::move(v));
  }
  bool firstPair = true;
  for (const auto& [k, values] : rest) {
    for (const auto& v : values) {
      out.push_back(firstPair ? '?' : '&');
      firstPair = false;
      appendQueryEscaped(out, k);
      // The "=" is written even for an empty value, so a bare "flag" comes back as "flag=".
      out.push_back('=');
      appendQueryEscaped(out, v);
    }
  }
  return out;
}

}  // namespace tessary::session

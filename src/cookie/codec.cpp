/*
 * Turns a cookie value into a session record and back by joining the envelope functions to the
 * payload parser and serializer. Decoding opens the envelope, parses the plaintext into entries
 * and fills the typed fields from them; encoding seals either the stored plaintext or a newly
 * serialized one. The settings and the checksum choice are fixed at construction, and the methods
 * are const.
 */
#include "cookie/codec.hpp"

#include <utility>

#include "cookie/payload.hpp"

namespace tessary::cookie {
namespace {

// The view points into the record's Values, so it lasts only while that entry is unchanged. A
// missing key and an empty value look the same to the caller.
std::string_view entry(const SessionContext& s, const std::string& k) {
  auto it = s.Values.find(k);
  return it == s.Values.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// cfg_ is declared before sha256Checksum_ and so is initialised first; the checksum choice must
// read cfg_.Version, because the parameter has already been moved from.
nativeCodec::nativeCodec(Config cfg)
    : cfg_(std::move(cfg)), sha256Checksum_(usesSHA256Checksum(cfg_.Version)) {}

Result<std::shared_ptr<SessionContext>> nativeCodec::Decode(std::string_view raw) const {
  auto session = std::make_shared<SessionContext>();
  session->CookieName = cfg_.CookieName;
  if (raw.empty()) {
    session->ParseStatus = ParseStatus::Anonymous;
    return session;
  }
  auto plaintext = decryptInternal(raw);
  if (!plaintext)
    return Fail(plaintext.error());

  auto parsed = parsePlaintext(*plaintext);
  // Values must be in place before the lookups below, since entry reads from the record and not
  // from parsed.
  session->Values = std::move(parsed.Values);
  session->OrderedKeys = std::move(parsed.OrderedKeys);
  session->CustomerID = int64Ptr(entry(*session, "id_customer"));
  session->CartID = int64Ptr(entry(*session, "id_cart"));
  session->LanguageID = int64Ptr(entry(*session, "id_lang"));
  session->CurrencyID = int64Ptr(entry(*session, "id_currency"));
  session->ShopID = int64Ptr(entry(*session, "id_shop"));
  session->GuestID = int64Ptr(entry(*session, "id_guest"));
  const std::string_view logged = entry(*session, "logged");
  session->IsLoggedIn = logged == "1" || logged == "true";
  session->RawCookie = std::string(raw);
  session->Plaintext = std::move(*plaintext);
  session->ParseStatus = ParseStatus::Decoded;
  return session;
}

Result<std::string> nativeCodec::Encode(const SessionContext* session) const {
  if (session == nullptr)
    return Fail("session is required");
  // A decoded record still carries its Plaintext, so changes to its Values do not reach the cookie
  // until Plaintext is cleared.
  if (!session->Plaintext.empty())
    return encryptInternal(session->Plaintext);
  return encryptInternal(
      serializeWithChecksum(session->Values, session->OrderedKeys, cfg_.CookieIV, sha256Checksum_));
}

Result<std::string> nativeCodec::decryptInternal(std::string_view ciphertextHex) const {
  // The namespace qualifier selects the free function; the bare name would find this member
  // instead.
  return cookie::decryptInternal(cfg_.CookieKey, ciphertextHex);
}

Result<std::string> nativeCodec::encryptInternal(std::string_view plaintext) const {
  return cookie::encryptInternal(cfg_.CookieKey, plaintext);
}

Result<derivedKeys> nativeCodec::deriveKeys(Bytes salt) const {
  return cookie::deriveKeys(cfg_.CookieKey, salt);
}

Result<key> nativeCodec::loadKeyFromASCII() const {
  return cookie::loadKeyFromASCII(cfg_.CookieKey);
}

bool nativeCodec::ChecksumAccepted(std::string_view plaintext) const {
  return cookie::ChecksumAccepted(plaintext, cfg_.CookieIV, sha256Checksum_);
}

std::shared_ptr<const nativeCodec> NewNativeCodec(Config cfg) {
  return std::make_shared<const nativeCodec>(std::move(cfg));
}

Result<std::shared_ptr<const Codec>> NewCodec(Config cfg) {
  if (cfg.CookieKey.empty()) {
    return Fail("cookie key is required for native cookie encoding and decoding");
  }
  if (cfg.CookieIV.empty())
    return Fail("cookie iv is required for cookie checksums");
  return std::shared_ptr<const Codec>(NewNativeCodec(std::move(cfg)));
}

}  // namespace tessary::cookie

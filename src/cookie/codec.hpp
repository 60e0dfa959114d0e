#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "cookie/config.hpp"
#include "cookie/envelope.hpp"
#include "cookie/session.hpp"

namespace tessary::cookie {

/// Turns PrestaShop's cookie value into a session record and back. Implementations are immutable
/// and safe for concurrent use; both operations are synchronous CPU work.
class Codec {
 public:
  virtual ~Codec() = default;

  /// Decrypts and parses a cookie value. An empty value gives a new "anonymous" record without
  /// touching the key; otherwise a "decoded" record, or the envelope's error.
  [[nodiscard]] virtual Result<std::shared_ptr<SessionContext>> Decode(
      std::string_view raw) const = 0;

  /// The cookie value for `session`: its `Plaintext` when not empty, else its entries with the
  /// checksum PrestaShop verifies. Fails with "session is required" for nullptr. Changes nothing.
  [[nodiscard]] virtual Result<std::string> Encode(const SessionContext* session) const = 0;
};

/// The codec of PrestaShop's php-encryption cookie. Reads `CookieKey`, `CookieIV`, `CookieName`
/// and `Version` of its settings.
class nativeCodec final : public Codec {
 public:
  explicit nativeCodec(Config cfg);

  [[nodiscard]] Result<std::shared_ptr<SessionContext>> Decode(std::string_view raw) const override;
  [[nodiscard]] Result<std::string> Encode(const SessionContext* session) const override;

  [[nodiscard]] Result<std::string> decryptInternal(std::string_view ciphertextHex) const;
  [[nodiscard]] Result<std::string> encryptInternal(std::string_view plaintext) const;
  [[nodiscard]] Result<derivedKeys> deriveKeys(Bytes salt) const;
  [[nodiscard]] Result<key> loadKeyFromASCII() const;

  /// Whether PrestaShop would accept `plaintext` (its last entry's checksum check).
  [[nodiscard]] bool ChecksumAccepted(std::string_view plaintext) const;

  [[nodiscard]] const Config& cfg() const noexcept { return cfg_; }

 private:
  Config cfg_;
  bool sha256Checksum_;
};

/// A `nativeCodec` keeping `cfg`; the key text is examined only when a cookie is decoded or
/// encoded.
[[nodiscard]] std::shared_ptr<const nativeCodec> NewNativeCodec(Config cfg);

/// The server's codec. Fails with "cookie key is required for native cookie encoding and
/// decoding" for an empty `CookieKey` and with "cookie iv is required for cookie checksums" for an
/// empty `CookieIV` (without it every cookie written would fail PrestaShop's check).
[[nodiscard]] Result<std::shared_ptr<const Codec>> NewCodec(Config cfg);

}  // namespace tessary::cookie

#pragma once

// The encrypted envelope PrestaShop's cookie travels in (php-encryption's version 2 format):
// header DE F5 02 00, 32-byte salt, 16-byte IV, AES-256-CTR ciphertext, HMAC-SHA256 tag over
// everything before it, all as hexadecimal text. Keys come from a key text of 68 bytes (header
// DE F0 00 00, 32 raw key bytes, SHA-256 checksum) and are derived per envelope with HKDF-SHA256.
//
// Every function here is pure CPU work on its own buffers and safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/error.hpp"

namespace tessary::cookie {

inline constexpr std::size_t headerSize = 4;
inline constexpr std::size_t saltSize = 32;
inline constexpr std::size_t ivSize = 16;
inline constexpr std::size_t macSize = 32;
inline constexpr std::size_t minCiphertextSize = headerSize + saltSize + ivSize + macSize;
inline constexpr std::size_t keyByteSize = 32;
inline constexpr std::size_t checksumSize = 32;

using Bytes = std::span<const std::uint8_t>;

/// The raw 32-byte key. Wiped when destroyed.
struct key {
  std::array<std::uint8_t, keyByteSize> bytes{};
  key() = default;
  key(const key&) = default;
  key& operator=(const key&) = default;
  ~key();
};

/// The two keys of one envelope. Wiped when destroyed.
struct derivedKeys {
  std::array<std::uint8_t, keyByteSize> akey{};  ///< authentication key
  std::array<std::uint8_t, keyByteSize> ekey{};  ///< encryption key
  derivedKeys() = default;
  derivedKeys(const derivedKeys&) = default;
  derivedKeys& operator=(const derivedKeys&) = default;
  ~derivedKeys();
};

/// A secret to derive envelope keys from; only keys (SecretType 1) are supported.
struct keyOrPassword {
  int SecretType = 0;
  const key* Key = nullptr;  ///< not owned

  /// HKDF-SHA256 of the key with `salt`: akey first, then ekey. Fails with "unsupported cookie key
  /// type" when the secret is not a key.
  [[nodiscard]] Result<derivedKeys> deriveKeys(Bytes salt) const;
};

/// SHA-256 of the concatenated `parts`, 32 bytes; empty only if OpenSSL fails.
[[nodiscard]] std::string sha256Digest(std::initializer_list<std::string_view> parts);

/// Hexadecimal text to bytes, digits of either case. Fails with "odd length hex", or for a
/// character that is not a hexadecimal digit with "invalid hex byte 0xNN".
[[nodiscard]] Result<std::string> decodeHex(std::string_view input);
/// Lowercase hexadecimal text of `input`.
[[nodiscard]] std::string encodeHex(std::string_view input);

/// RFC 5869 HKDF with `hashFunc`; an absent salt stands for hash-length zero bytes.
[[nodiscard]] Result<std::string> hkdf(const EVP_MD* hashFunc,
                                       Bytes ikm,
                                       std::size_t length,
                                       std::string_view info,
                                       std::optional<Bytes> salt);

/// AES-256-CTR of `input` with a 32-byte key and the 16-byte initial counter block `iv` (the whole
/// block counts as one big-endian number). Encrypts and decrypts alike.
[[nodiscard]] Result<std::string> aesCTR(Bytes input, Bytes keyBytes, Bytes iv);

/// True when HMAC-SHA256(key, message) equals `expected`, compared in constant time.
[[nodiscard]] bool verifyHMAC(Bytes expected, Bytes message, Bytes key);

/// Loads the raw key from its hexadecimal key text, checking in this order: hex, length of at
/// least 36 bytes, header, checksum (constant time), total length of 68 bytes.
[[nodiscard]] Result<key> loadKeyFromASCII(std::string_view keyText);

/// Loads the key from `keyText` and derives the envelope keys for `salt` (32 bytes, else "bad salt
/// size").
[[nodiscard]] Result<derivedKeys> deriveKeys(std::string_view keyText, Bytes salt);

/// Opens an envelope given as hexadecimal text and returns the plaintext bytes. The tag is checked
/// before anything is decrypted.
[[nodiscard]] Result<std::string> decryptInternal(std::string_view keyText,
                                                  std::string_view ciphertextHex);

/// Seals `plaintext` in a new envelope with fresh random salt and IV; lowercase hexadecimal text.
[[nodiscard]] Result<std::string> encryptInternal(std::string_view keyText,
                                                  std::string_view plaintext);

/// Empty when `keyText` loads as a cookie key, else the key-loading error's message.
[[nodiscard]] std::string KeyError(std::string_view keyText);

}  // namespace tessary::cookie

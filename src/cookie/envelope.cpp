/*
 * Seals and opens encrypted cookie envelopes and loads the key text they depend on. Both
 * directions load the key, derive two keys from it with the envelope's salt, then use one for the
 * HMAC tag and the other for AES in counter mode. Sealing encrypts first and tags the result;
 * opening checks the tag before it decrypts. The OpenSSL algorithms are shared through one lazily
 * built object, while contexts and buffers belong to the call that made them.
 */
#include "cookie/envelope.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tessary::cookie {
namespace {

// The two headers differ in their second byte, so an envelope is not accepted as a key text, nor a
// key text as an envelope.
constexpr std::array<std::uint8_t, headerSize> kEnvelopeHeader{0xDE, 0xF5, 0x02, 0x00};
constexpr std::array<std::uint8_t, headerSize> kKeyHeader{0xDE, 0xF0, 0x00, 0x00};
// Different info texts make HKDF yield unrelated keys from the same key and salt. They are part of
// the format: changing either one makes existing cookies unreadable.
constexpr std::string_view kEncryptionInfo = "DefusePHP|V2|KeyForEncryption";
constexpr std::string_view kAuthenticationInfo = "DefusePHP|V2|KeyForAuthentication";
// 4 + 32 + 32 = 68 bytes, which is 136 hexadecimal characters of key text.
constexpr std::size_t kKeyBlobSize = headerSize + keyByteSize + checksumSize;

Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string openSSLError(std::string_view what) {
  return fmt::format("{} failed", what);
}

// These deleters let unique_ptr release a context on every early return.
struct KDFCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MACCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL finds an algorithm by name, under a lock, on every implicit use (EVP_sha256(), HMAC(),
// a digest named in parameters); on a 300-byte cookie that lookup costs as much as the
// cryptography. So the algorithms, and an HMAC context with SHA-256 already chosen, are fetched
// once and afterwards only read: each HMAC duplicates the template. (OpenSSL 3.0 cannot duplicate
// HKDF contexts, so HKDF still names its digest.) No key material is kept here.
struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_CIPHER* aes256ctr = nullptr;
  EVP_KDF* hkdf = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_MAC_CTX* hmacSHA256 = nullptr;  ///< template: digest set, no key

  // A failed fetch leaves a null member instead of reporting an error, so users of these members
  // test for null.
  Algorithms() {
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    aes256ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 tells it to measure the string.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (hmac != nullptr) {
      hmacSHA256 = EVP_MAC_CTX_new(hmac);
      if (hmacSHA256 != nullptr && EVP_MAC_CTX_set_params(hmacSHA256, params) != 1) {
        // A template without its digest would be unusable, so it is dropped, and hmacSHA256 then
        // reports failure through its null test.
        EVP_MAC_CTX_free(hmacSHA256);
        hmacSHA256 = nullptr;
      }
    }
  }
  // The OpenSSL free functions accept null, so a partly fetched set is released correctly too.
  ~Algorithms() {
    EVP_MAC_CTX_free(hmacSHA256);
    EVP_MAC_free(hmac);
    EVP_KDF_free(hkdf);
    EVP_CIPHER_free(aes256ctr);
    EVP_MD_free(sha256);
  }
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
};

const Algorithms& algorithms() {
  // Built on first use; the language guarantees a single initialisation even when several threads
  // arrive together.
  static const Algorithms a;
  return a;
}

bool sha256(Bytes data, std::array<std::uint8_t, checksumSize>& out) {
  const EVP_MD* md = algorithms().sha256;
  unsigned int len = 0;
  return md != nullptr &&
         EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 &&
         len == out.size();
}

// Works on a duplicate, so concurrent calls share only the unkeyed template. The content of out
// counts only when the result is true.
bool hmacSHA256(Bytes key, Bytes message, std::array<std::uint8_t, macSize>& out) {
  const EVP_MAC_CTX* tmpl = algorithms().hmacSHA256;
  if (tmpl == nullptr)
    return false;
  std::unique_ptr<EVP_MAC_CTX, MACCtxDeleter> ctx(EVP_MAC_CTX_dup(tmpl));
  std::size_t len = 0;
  // The null parameter list keeps the digest inherited from the template; only the key is new.
  return ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

}  // namespace

std::string sha256Digest(std::initializer_list<std::string_view> parts) {
  const EVP_MD* md = algorithms().sha256;
  EVP_MD_CTX* ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
  std::string out(checksumSize, '\0');
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (std::string_view part : parts) {
    // Once a step has failed, ok short-circuits the later ones, so control still reaches the
    // single free below.
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 &&
       len == checksumSize;
  EVP_MD_CTX_free(ctx);
  return ok ? out : std::string();
}

key::~key() {
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

derivedKeys::~derivedKeys() {
  OPENSSL_cleanse(akey.data(), akey.size());
  OPENSSL_cleanse(ekey.data(), ekey.size());
}

Result<std::string> decodeHex(std::string_view input) {
  if (input.size() % 2 != 0)
    return Fail("odd length hex");
  std::string out(input.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A negative digit value marks a character that is not hexadecimal. For "dE", hi is 13 and lo
    // is 14, giving 13 * 16 + 14 = 222, the byte 0xDE.
    const int hi = HexDigitValue(input[2 * i]);
    const int lo = HexDigitValue(input[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? input[2 * i] : input[2 * i + 1];
      // The cast stops a byte of 0x80 or more from being sign-extended; 'g' is reported as 0x67.
      return Fail(fmt::format("invalid hex byte {:#04x}", static_cast<unsigned char>(bad)));
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string encodeHex(std::string_view input) {
  return text::EncodeHex(input);
}

Result<std::string> hkdf(const EVP_MD* hashFunc,
                         Bytes ikm,
                         std::size_t length,
                         std::string_view info,
                         std::optional<Bytes> salt) {
  if (hashFunc == nullptr)
    return Fail("hkdf: no hash function");
  const EVP_KDF* kdf = algorithms().hkdf;
  if (kdf == nullptr)
    return Fail(openSSLError("hkdf fetch"));
  std::unique_ptr<EVP_KDF_CTX, KDFCtxDeleter> ctx(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(kdf)));
  if (!ctx)
    return Fail(openSSLError("hkdf context"));

  // RFC 5869: an absent salt is a string of HashLen zero bytes.
  std::string zeroSalt;
  // The parameters below store pointers, not copies, so zeroSalt is declared outside the branch
  // and lives until the derivation has run.
  Bytes saltBytes;
  if (salt) {
    saltBytes = *salt;
  } else {
    zeroSalt.assign(static_cast<std::size_t>(EVP_MD_get_size(hashFunc)), '\0');
    saltBytes = asBytes(zeroSalt);
  }

  // Five slots: digest, key, salt, info and the end marker. Another parameter needs a larger
  // array.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(
      OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(hashFunc)), 0);
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(saltBytes.data()), saltBytes.size());
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) !=
      1) {
    return Fail(openSSLError("hkdf"));
  }
  return out;
}

Result<std::string> aesCTR(Bytes input, Bytes keyBytes, Bytes iv) {
  // OpenSSL takes the key and IV as bare pointers and reads the length the cipher requires, so a
  // shorter span would be read past its end.
  if (keyBytes.size() != keyByteSize)
    return Fail("invalid aes key size");
  if (iv.size() != ivSize)
    return Fail("invalid aes iv size");
  // EVP_EncryptUpdate takes its length as an int, so a larger size would not survive the cast
  // below.
  if (input.size() > static_cast<std::size_t>(INT_MAX))
    return Fail("aes input too long");
  if (algorithms().aes256ctr == nullptr)
    return Fail(openSSLError("aes fetch"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return Fail(openSSLError("aes context"));
  // Counter mode XORs the input with a key stream, so this encrypting setup also serves
  // decryptInternal.
  if (EVP_EncryptInit_ex2(ctx.get(), algorithms().aes256ctr, keyBytes.data(), iv.data(), nullptr) !=
      1) {
    return Fail(openSSLError("aes init"));
  }
  std::string out(input.size(), '\0');
  int written = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, input.data(), static_cast<int>(input.size())) !=
      1) {
    return Fail(openSSLError("aes"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1)
    return Fail(openSSLError("aes"));
  // Counter mode adds no padding: 20 bytes in must give 20 bytes out, and any other total is
  // treated as a failure.
  if (static_cast<std::size_t>(written + tail) != input.size())
    return Fail(openSSLError("aes"));
  return out;
}

bool verifyHMAC(Bytes expected, Bytes message, Bytes key) {
  std::array<std::uint8_t, macSize> actual{};
  if (!hmacSHA256(key, message, actual))
    return false;
  // The sizes must match before the comparison, which reads actual.size() bytes from both sides.
  if (expected.size() != actual.size())
    return false;
  return CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

Result<derivedKeys> keyOrPassword::deriveKeys(Bytes salt) const {
  if (SecretType != 1 || Key == nullptr)
    return Fail("unsupported cookie key type");
  derivedKeys keys;
  auto akey = hkdf(algorithms().sha256, Key->bytes, keyByteSize, kAuthenticationInfo, salt);
  if (!akey)
    return Fail(akey.error());
  auto ekey = hkdf(algorithms().sha256, Key->bytes, keyByteSize, kEncryptionInfo, salt);
  if (!ekey) {
    // The first key already exists when the second derivation fails, and its string does not wipe
    // itself.
    OPENSSL_cleanse(akey->data(), akey->size());
    return Fail(ekey.error());
  }
  std::copy(akey->begin(), akey->end(), keys.akey.begin());
  std::copy(ekey->begin(), ekey->end(), keys.ekey.begin());
  // The strings from hkdf are extra copies of the keys. They are wiped here, while the returned
  // struct wipes itself.
  OPENSSL_cleanse(akey->data(), akey->size());
  OPENSSL_cleanse(ekey->data(), ekey->size());
  return keys;
}

Result<key> loadKeyFromASCII(std::string_view keyText) {
  auto blob = decodeHex(keyText);
  if (!blob)
    return Fail(blob.error());
  // Declared after blob and therefore destroyed before it, so the decoded key is wiped while its
  // buffer still exists, on every return below.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*blob};
  const Bytes b = asBytes(*blob);

  // At least 36 bytes keep the header comparison and the subtraction below within range.
  if (b.size() < headerSize + checksumSize)
    return Fail("cookie key is too short");
  if (!std::equal(kKeyHeader.begin(), kKeyHeader.end(), b.begin())) {
    return Fail("invalid cookie key header");
  }
  std::array<std::uint8_t, checksumSize> sum{};
  // The checksum covers everything before it, header included: the first 36 bytes of a 68-byte
  // key.
  if (!sha256(b.first(b.size() - checksumSize), sum))
    return Fail(openSSLError("sha256"));
  if (CRYPTO_memcmp(sum.data(), b.last(checksumSize).data(), checksumSize) != 0) {
    return Fail("cookie key checksum mismatch");
  }
  // Checked after the checksum, so a corrupted key of any length reports the checksum.
  if (b.size() != kKeyBlobSize)
    return Fail("bad cookie key length");

  key k;
  std::copy_n(b.begin() + headerSize, keyByteSize, k.bytes.begin());
  return k;
}

Result<derivedKeys> deriveKeys(std::string_view keyText, Bytes salt) {
  if (salt.size() != saltSize)
    return Fail("bad salt size");
  auto k = loadKeyFromASCII(keyText);
  if (!k)
    return Fail(k.error());
  // Key borrows the local k, which outlives the call on the next line.
  const keyOrPassword secret{.SecretType = 1, .Key = &*k};
  return secret.deriveKeys(salt);
}

Result<std::string> decryptInternal(std::string_view keyText, std::string_view ciphertextHex) {
  auto raw = decodeHex(ciphertextHex);
  // The decoder's detail about the odd length or the bad byte is replaced by one general message.
  if (!raw)
    return Fail("invalid cookie hex");
  const Bytes env = asBytes(*raw);
  // The minimum is 4 + 32 + 16 + 32 = 84 bytes, an envelope with an empty plaintext. The slices
  // below rely on it to stay in range.
  if (env.size() < minCiphertextSize)
    return Fail("ciphertext too short");
  if (!std::equal(kEnvelopeHeader.begin(), kEnvelopeHeader.end(), env.begin())) {
    return Fail("bad cookie version");
  }
  // In a 100-byte envelope the salt starts at 4, the IV at 36, the ciphertext fills 52 to 67 and
  // the tag starts at 68.
  const Bytes salt = env.subspan(headerSize, saltSize);
  const Bytes iv = env.subspan(headerSize + saltSize, ivSize);
  const Bytes authenticated = env.first(env.size() - macSize);
  const Bytes ciphertext = authenticated.subspan(headerSize + saltSize + ivSize);
  const Bytes tag = env.last(macSize);

  auto keys = deriveKeys(keyText, salt);
  if (!keys)
    return Fail(keys.error());
  // The tag covers header, salt, IV and ciphertext, so a change in any of them fails here. A valid
  // key other than the one that sealed the cookie gives the same error.
  if (!verifyHMAC(tag, authenticated, keys->akey))
    return Fail("cookie authentication failed");
  return aesCTR(ciphertext, keys->ekey, iv);
}

Result<std::string> encryptInternal(std::string_view keyText, std::string_view plaintext) {
  // Both values are drawn anew per call, so sealing the same plaintext twice gives different
  // cookies and the counter-mode key stream is not reused.
  std::array<std::uint8_t, saltSize> salt{};
  std::array<std::uint8_t, ivSize> iv{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Fail(openSSLError("random salt"));
  }
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return Fail(openSSLError("random iv"));
  }
  auto keys = deriveKeys(keyText, salt);
  if (!keys)
    return Fail(keys.error());
  auto ciphertext = aesCTR(asBytes(plaintext), keys->ekey, iv);
  if (!ciphertext)
    return Fail(ciphertext.error());

  std::string env;
  // The reserved size is exactly the finished envelope, tag included, so the appends need no
  // reallocation.
  env.reserve(minCiphertextSize + ciphertext->size());
  env.append(reinterpret_cast<const char*>(kEnvelopeHeader.data()), kEnvelopeHeader.size());
  env.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  env.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  env.append(*ciphertext);
  std::array<std::uint8_t, macSize> tag{};
  // The tag must be computed at this point, when env holds everything before the tag, in the order
  // that decryptInternal slices it.
  if (!hmacSHA256(keys->akey, asBytes(env), tag))
    return Fail(openSSLError("hmac"));
  env.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return encodeHex(env);
}

std::string KeyError(std::string_view keyText) {
  // Runs the full key loading and discards the key, whose destructor wipes it; only the message
  // leaves this function.
  auto k = loadKeyFromASCII(keyText);
  return k ? std::string() : k.error().Message();
}

}  // namespace tessary::cookie

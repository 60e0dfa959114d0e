/*
 * Tests the sealed cookie format from its building blocks up to whole values. A key text is
 * decoded and validated, HKDF turns it and a salt into one key for authentication and one for
 * encryption, and those serve the HMAC and AES-CTR steps. Stored vectors and published known
 * answers check compatibility with other implementations, which round trips alone cannot show. The
 * error tests fix the order of the checks, since the message returned depends on which check fails
 * first.
 */
#include "cookie/envelope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/text.hpp"
#include "cookie/helpers.hpp"

namespace tessary::cookie {
namespace {

using testing::FlipBit;
using testing::KeyBlob;
using testing::KeyText;
using testing::LoadVectors;
using testing::SHA256;
using testing::Str;

// The result only views the string's bytes, so the string must outlive its use. A temporary passed
// straight into a call lasts until that full expression ends.
Bytes B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The input must be valid hex of even length, because the result is dereferenced without a check.
std::string Unhex(std::string_view s) {
  return *decodeHex(s);
}

// The marker for success matches no expected message, so a value that opens by mistake shows up as
// a plain mismatch.
std::string ErrorOf(const Result<std::string>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

TEST(Envelope, DecryptsEveryPHPEncryptionVector) {
  const auto doc = LoadVectors("php_encryption.json");
  const std::string keyText = Str(doc, "key");
  const auto& vectors = doc.as_object().at("vectors").as_array();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const std::string ciphertext = Str(v, "ciphertext");
    // The first 80 characters are enough to identify a vector and keep long ciphertexts out of the
    // failure output.
    SCOPED_TRACE(ciphertext.substr(0, 80));
    auto plain = decryptInternal(keyText, ciphertext);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, Str(v, "plaintext"));
  }
}

TEST(Envelope, UpperCaseHexDecryptsLikeLowerCase) {
  const auto doc = LoadVectors("php_encryption.json");
  const auto& v = doc.as_object().at("vectors").as_array().at(2);
  // This raises the header digits too, so def50200 arrives as DEF50200 and the version check must
  // accept both spellings.
  const std::string upper = text::ToUpperASCII(Str(v, "ciphertext"));
  auto plain = decryptInternal(Str(doc, "key"), upper);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, Str(v, "plaintext"));
}

TEST(Envelope, EncryptRoundTripsWithFreshSaltAndIV) {
  const std::string keyText = KeyText();
  for (const std::string& plaintext :
       {std::string(), std::string("id_lang|1"), std::string(5000, 'x')}) {
    auto a = encryptInternal(keyText, plaintext);
    auto b = encryptInternal(keyText, plaintext);
    ASSERT_TRUE(a && b);
    // CTR mode adds no padding, so each plaintext byte costs exactly two hex digits: the nine
    // bytes of id_lang|1 add 18 to the size of an empty envelope.
    EXPECT_EQ(a->size(), 2 * (minCiphertextSize + plaintext.size()));
    EXPECT_EQ(a->substr(0, 8), "def50200");
    EXPECT_EQ(*a, encodeHex(*decodeHex(*a))) << "output must be lowercase hex";
    // The first 8 digits are the fixed header; the salt and IV follow it. Equal text here would
    // mean that two seals of one plaintext shared their random part.
    EXPECT_NE(a->substr(8, 2 * (saltSize + ivSize)), b->substr(8, 2 * (saltSize + ivSize)));
    EXPECT_EQ(decryptInternal(keyText, *a).value_or("<failed>"), plaintext);
    EXPECT_EQ(decryptInternal(keyText, *b).value_or("<failed>"), plaintext);
  }
}

// Both key texts are well formed and differ only in the raw key bytes, so the refusal does not
// come from key parsing.
TEST(Envelope, OurEnvelopeFailsUnderAnotherKey) {
  auto sealed = encryptInternal(KeyText('\x01'), "id_lang|1");
  ASSERT_TRUE(sealed);
  auto opened = decryptInternal(KeyText('\x02'), *sealed);
  EXPECT_FALSE(opened);
}

TEST(Envelope, DecryptErrors) {
  const std::string keyText = KeyText();
  auto sealed = encryptInternal(keyText, "");
  ASSERT_TRUE(sealed);
  std::string otherVersion = *sealed;
  // Only the third header byte changes, from 02 to 03; length and hex form stay valid, so the
  // version check is the one that answers.
  otherVersion.replace(0, 8, "def50300");
  // Two characters, so the length passes and the first digit, z or 0x7a, is what gets reported.
  const std::string badKey = "zz";

  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string want;
  };
  // The cases follow the order of the checks: hex form, length, version, key. 167 characters fail
  // as hex because the count is odd, while 166 decode to 83 bytes and fail on length. Replacing
  // the first character with g keeps the count even, so only the digit is at fault.
  const std::vector<Case> cases = {
      {"167 characters", keyText, std::string(167, 'a'), "invalid cookie hex"},
      {"non-hex character", keyText, "g" + sealed->substr(1), "invalid cookie hex"},
      {"166 characters", keyText, std::string(166, 'a'), "ciphertext too short"},
      {"empty ciphertext with one byte missing",
       keyText,
       sealed->substr(2),
       "ciphertext too short"},
      {"other version header", keyText, otherVersion, "bad cookie version"},
      {"version checked before the key", badKey, otherVersion, "bad cookie version"},
      {"malformed key shows the key's error", badKey, *sealed, "invalid hex byte 0x7a"},
      {"odd key text", "abc", *sealed, "odd length hex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(decryptInternal(c.key, c.value)), c.want) << c.name;
  }
}

TEST(Envelope, SingleBitFlipsAreRefused) {
  const auto doc = LoadVectors("php_encryption.json");
  const std::string keyText = Str(doc, "key");
  // A short vector keeps the exhaustive loop quick; every bit past the header is covered.
  const std::string ciphertext = Str(doc.as_object().at("vectors").as_array().at(7), "ciphertext");
  // The untouched value must open first, or the refusals below would prove nothing about the
  // flipped bits.
  ASSERT_TRUE(decryptInternal(keyText, ciphertext));
  const std::size_t size = ciphertext.size() / 2;
  for (std::size_t byte = 0; byte < size; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto opened = decryptInternal(keyText, FlipBit(ciphertext, byte, bit));
      ASSERT_FALSE(opened) << "byte " << byte << " bit " << bit;
      if (byte < headerSize) {
        EXPECT_EQ(opened.error().Message(), "bad cookie version");
      } else {
        // Flips in the salt, IV, ciphertext and tag all end in this one message. A changed salt
        // yields different derived keys, so it too surfaces as an authentication failure.
        EXPECT_EQ(opened.error().Message(), "cookie authentication failed");
      }
    }
  }
}

// Fixes the order of the key text checks: hex form, minimum size, header, checksum, then exact
// length. A blob is a 4-byte header, the raw key and a 32-byte checksum, so a 32-byte key makes 68
// bytes.
TEST(Envelope, KeyTextValidationOrder) {
  const std::string raw(32, '\x42');
  std::string wrongHeader = KeyBlob(raw);
  wrongHeader[1] = '\xF1';
  std::string wrongChecksum = KeyBlob(raw);
  wrongChecksum.back() = static_cast<char>(wrongChecksum.back() ^ 1);
  // Both wrong: the header is checked first.
  std::string wrongBoth = wrongChecksum;
  wrongBoth[0] = '\x00';
  // 100 bytes: right header, and the last 32 bytes are the SHA-256 of the first 68.
  const std::string long100 = KeyBlob(std::string(64, '\x42'));
  std::string long100BadSum = long100;
  // Byte 50 lies in the raw part (bytes 4 to 67), so the header stays right and the stored
  // checksum no longer fits.
  long100BadSum[50] = '\x00';
  // An empty raw key leaves 4 + 32 = 36 bytes, the smallest size that passes the first size check.
  // Header and checksum are right, so only the final length check can refuse it.
  const std::string short36 = KeyBlob("");
  std::string short35BadHeader(35, '\x00');

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", encodeHex(KeyBlob(raw)), ""},
      {"valid in upper case", text::ToUpperASCII(encodeHex(KeyBlob(raw))), ""},
      {"odd length", encodeHex(KeyBlob(raw)).substr(1), "odd length hex"},
      {"odd length before bad digits", "zzz", "odd length hex"},
      {"bad digit", "0g", "invalid hex byte 0x67"},
      {"empty", "", "cookie key is too short"},
      {"35 bytes, too short before the header",
       encodeHex(short35BadHeader),
       "cookie key is too short"},
      {"wrong header", encodeHex(wrongHeader), "invalid cookie key header"},
      {"wrong header and checksum", encodeHex(wrongBoth), "invalid cookie key header"},
      {"wrong checksum", encodeHex(wrongChecksum), "cookie key checksum mismatch"},
      {"wrong checksum at 100 bytes", encodeHex(long100BadSum), "cookie key checksum mismatch"},
      {"36 bytes with a good checksum", encodeHex(short36), "bad cookie key length"},
      {"100 bytes with a good checksum", encodeHex(long100), "bad cookie key length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyError(c.text), c.want) << c.name;
  }

  auto k = loadKeyFromASCII(encodeHex(KeyBlob(raw)));
  ASSERT_TRUE(k);
  // Loading strips the header and checksum and keeps just the 32 raw bytes.
  EXPECT_EQ(std::string(k->bytes.begin(), k->bytes.end()), raw);
}

TEST(Envelope, KeyDerivationErrors) {
  const std::string keyText = KeyText();
  const std::string salt(saltSize, '\x07');
  EXPECT_TRUE(deriveKeys(keyText, B(salt)));
  // Covers an empty salt and one byte either side of the right size, so the size must match
  // exactly.
  for (std::size_t size : {std::size_t{0}, saltSize - 1, saltSize + 1}) {
    const std::string s(size, '\x07');
    auto keys = deriveKeys(keyText, B(s));
    ASSERT_FALSE(keys) << size;
    EXPECT_EQ(keys.error().Message(), "bad salt size");
  }
  auto keyErr = deriveKeys("abc", B(salt));
  ASSERT_FALSE(keyErr);
  EXPECT_EQ(keyErr.error().Message(), "odd length hex");

  key k;
  // One secret has another type with a key present, the other has type 1 but a null key. Both must
  // return an error before the key is used; the salt has the right size, so it is not the cause.
  for (const keyOrPassword secret : {keyOrPassword{.SecretType = 2, .Key = &k},
                                     keyOrPassword{.SecretType = 1, .Key = nullptr}}) {
    auto keys = secret.deriveKeys(B(salt));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().Message(), "unsupported cookie key type");
  }
}

TEST(Envelope, DerivedKeysFollowHKDFWithTheFormatsInfoTexts) {
  const std::string raw(32, '\x42');
  const std::string salt(saltSize, '\x07');
  auto keys = deriveKeys(KeyText('\x42'), B(salt));
  ASSERT_TRUE(keys);
  // Both calls share the raw key and salt, so the info text alone separates the two results.
  // Changing either text would make existing cookies impossible to open.
  const auto akey = hkdf(EVP_sha256(), B(raw), 32, "DefusePHP|V2|KeyForAuthentication", B(salt));
  const auto ekey = hkdf(EVP_sha256(), B(raw), 32, "DefusePHP|V2|KeyForEncryption", B(salt));
  ASSERT_TRUE(akey && ekey);
  EXPECT_EQ(std::string(keys->akey.begin(), keys->akey.end()), *akey);
  EXPECT_EQ(std::string(keys->ekey.begin(), keys->ekey.end()), *ekey);
  EXPECT_NE(*akey, *ekey);
}

TEST(Envelope, HKDFKnownAnswers) {
  // RFC 5869, test cases 1 and 3 (SHA-256); case 3 has no salt and no info.
  struct Case {
    std::string ikm, salt, info;
    bool hasSalt;
    // 42 bytes exceed one 32-byte SHA-256 output, so HKDF needs a second expand round and cuts it
    // to 10 bytes.
    std::size_t length;
    std::string okm;
  };
  const std::vector<Case> cases = {
      {std::string(22, '\x0b'),
       Unhex("000102030405060708090a0b0c"),
       Unhex("f0f1f2f3f4f5f6f7f8f9"),
       true,
       42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::string(22, '\x0b'),
       "",
       "",
       false,
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Left unset when the case has no salt, which keeps an absent salt apart from one that was
    // passed in.
    std::optional<Bytes> salt;
    if (c.hasSalt)
      salt = B(c.salt);
    auto okm = hkdf(EVP_sha256(), B(c.ikm), c.length, c.info, salt);
    ASSERT_TRUE(okm) << okm.error().Message();
    EXPECT_EQ(encodeHex(*okm), c.okm);
  }
}

TEST(Envelope, AESCTRKnownAnswerAndFullCounterCarry) {
  // NIST SP 800-38A F.5.5, CTR-AES256.Encrypt, first two blocks.
  const std::string k = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string pt = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto ct = aesCTR(B(pt), B(k), B(iv));
  ASSERT_TRUE(ct);
  EXPECT_EQ(encodeHex(*ct), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  // CTR XORs the data with a key stream, so running the same call on the ciphertext restores the
  // plaintext.
  auto back = aesCTR(B(*ct), B(k), B(iv));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);

  // The counter is the whole block: after ...ff ff ff ff ff ff ff ff the carry reaches the upper
  // half. Block 2's key stream must equal AES of the incremented block.
  const std::string carryIV = Unhex("0000000000000000ffffffffffffffff");
  const std::string nextIV = Unhex("00000000000000010000000000000000");
  const std::string zeros(32, '\0');
  // Encrypting zeros returns the key stream itself. Its second 16 bytes come from the counter
  // after the carry; a counter wrapping within its low 8 bytes would use an all-zero block there
  // and differ from nextIV's stream.
  auto stream = aesCTR(B(zeros), B(k), B(carryIV));
  auto next = aesCTR(B(std::string(16, '\0')), B(k), B(nextIV));
  ASSERT_TRUE(stream && next);
  EXPECT_EQ(stream->substr(16), *next);

  // A 31-byte key must give an error, not a result.
  EXPECT_FALSE(aesCTR(B(pt), B(k.substr(1)), B(iv)));
}

TEST(Envelope, VerifyHMAC) {
  // RFC 4231 test case 2.
  const std::string tag = Unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string msg = "what do ya want for nothing?";
  EXPECT_TRUE(verifyHMAC(B(tag), B(msg), B("Jefe")));
  std::string flipped = tag;
  flipped[31] = static_cast<char>(flipped[31] ^ 0x80);
  EXPECT_FALSE(verifyHMAC(B(flipped), B(msg), B("Jefe")));
  // A tag cut to 31 bytes still matches as a prefix, and the 33-byte one below starts with the
  // whole right tag. Both are refused, so the length has to match as well.
  EXPECT_FALSE(verifyHMAC(B(tag.substr(0, 31)), B(msg), B("Jefe")));
  EXPECT_FALSE(verifyHMAC(B(tag + "x"), B(msg), B("Jefe")));
  EXPECT_FALSE(verifyHMAC(B(tag), B(msg), B("Jeff")));
}

TEST(Envelope, HexCoding) {
  // The length 3 is given because the text starts with a zero byte, where a plain C string would
  // end at once.
  EXPECT_EQ(decodeHex("00ffAb").value_or("<failed>"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(encodeHex(std::string("\x00\xff\xab", 3)), "00ffab");
  EXPECT_EQ(decodeHex("").value_or("<failed>"), "");
  EXPECT_EQ(decodeHex("abc").error().Message(), "odd length hex");
  // The message names the offending byte by its value, here 0x2d for the hyphen, and not its
  // position.
  EXPECT_EQ(decodeHex("a-").error().Message(), "invalid hex byte 0x2d");
}

}  // namespace
}  // namespace tessary::cookie

/*
 * Takes cookie records from sealed hex value to parsed fields and back again. Seal encrypts a
 * chosen payload so that Decode can be given an exact plaintext, and decryptInternal opens what
 * Encode returns to show the payload it built. TestConfig supplies the settings, and its Version
 * decides whether checksums are SHA-256 or CRC-32. The last test replays stored cookies with their
 * own settings, so it rests on vector data and not on values sealed here.
 */
#include "cookie/codec.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cookie/helpers.hpp"
#include "cookie/payload.hpp"

namespace tessary::cookie {
namespace {

using testing::KeyText;
using testing::LoadVectors;
using testing::Str;

// Goes into the payload checksum. It is not the AES IV, which is fresh for each sealed value.
constexpr std::string_view kIV = "Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K";

Config TestConfig(std::string version = "8.2.1") {
  return Config{.Version = std::move(version),
                .CookieName = "PrestaShop-test",
                .CookieKey = KeyText(),
                .CookieIV = std::string(kIV),
                .ProjectRoot = "",
                .BootstrapPath = ""};
}

// A cookie value holding `plaintext` exactly, as PrestaShop would have sealed it.
std::string Seal(const Config& cfg, std::string_view plaintext) {
  // ASSERT macros return void, so they cannot be used in a function that returns a string. A
  // failed seal yields an empty value, which Decode reads as an anonymous visitor, so look at this
  // failure before any later one.
  auto v = encryptInternal(cfg.CookieKey, plaintext);
  EXPECT_TRUE(v);
  return v.value_or("");
}

// The key is checked before the IV, so with both empty the message names the key. A malformed key
// such as zz is accepted here; its error appears once a value is decoded or encoded.
TEST(NewCodec, RefusesMissingSettings) {
  struct Case {
    const char* name;
    std::string key, iv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no key", "", "iv", "cookie key is required for native cookie encoding and decoding"},
      {"no key, no iv", "", "", "cookie key is required for native cookie encoding and decoding"},
      {"no iv", KeyText(), "", "cookie iv is required for cookie checksums"},
      {"malformed key is not examined yet", "zz", "iv", ""},
  };
  for (const auto& c : cases) {
    Config cfg = TestConfig();
    cfg.CookieKey = c.key;
    cfg.CookieIV = c.iv;
    auto codec = NewCodec(cfg);
    // Success is turned into an empty string, so an empty want means that a codec was built.
    EXPECT_EQ(codec ? std::string() : codec.error().Message(), c.want) << c.name;
  }
}

TEST(NativeCodec, DecodeEmptyIsAnonymousWithoutTouchingTheKey) {
  Config cfg = TestConfig();
  cfg.CookieKey = "not a key";
  auto codec = NewCodec(cfg);
  ASSERT_TRUE(codec);
  auto s = (*codec)->Decode("");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->ParseStatus, ParseStatus::Anonymous);
  EXPECT_EQ((*s)->CookieName, "PrestaShop-test");
  EXPECT_TRUE((*s)->Values.empty());
  EXPECT_TRUE((*s)->OrderedKeys.empty());
  EXPECT_TRUE((*s)->RawCookie.empty());
  EXPECT_FALSE((*s)->CustomerID || (*s)->CartID || (*s)->GuestID);

  // A real value does need the key. The configured text has nine characters, so its hex decoding
  // stops at the odd length before any digit is examined.
  auto bad = (*codec)->Decode(Seal(TestConfig(), "a|1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "odd length hex");
}

TEST(NativeCodec, DecodeFillsTheRecord) {
  const Config cfg = TestConfig();
  const auto codec = NewNativeCodec(cfg);
  // The literal is split before checksum because a hex escape takes in all hex digits after it: A4
  // followed directly by c would become one longer escape. Ids are parsed as numbers, so 007 gives
  // 7, while -4 is not accepted and leaves GuestID unset.
  const std::string plaintext =
      "id_customer|5\xC2\xA4id_cart|007\xC2\xA4id_lang|2\xC2\xA4id_currency|3\xC2\xA4id_shop|1"
      "\xC2\xA4id_guest|-4\xC2\xA4logged|1\xC2\xA4"
      "checksum|x";
  const std::string raw = Seal(cfg, plaintext);
  auto s = codec->Decode(raw);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->ParseStatus, ParseStatus::Decoded);
  EXPECT_EQ((*s)->RawCookie, raw);
  EXPECT_EQ((*s)->Plaintext, plaintext);
  EXPECT_EQ((*s)->CookieName, "PrestaShop-test");
  EXPECT_EQ((*s)->CustomerID, 5);
  EXPECT_EQ((*s)->CartID, 7);
  EXPECT_EQ((*s)->LanguageID, 2);
  EXPECT_EQ((*s)->CurrencyID, 3);
  EXPECT_EQ((*s)->ShopID, 1);
  EXPECT_EQ((*s)->GuestID, std::nullopt);
  EXPECT_TRUE((*s)->IsLoggedIn);
  EXPECT_FALSE((*s)->ExpiresAt);
  EXPECT_EQ((*s)->OrderedKeys.size(), 8u);
  EXPECT_EQ((*s)->Values.at("checksum"), "x");

  // Dropping one digit leaves an odd number of characters. A bad value gets this message, while an
  // odd key text gives "odd length hex".
  auto err = codec->Decode(raw.substr(1));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "invalid cookie hex");
}

// The flag is compared as exact text, 1 or true, without trimming, case folding or number parsing.
// So 01 is refused here although 007 is fine as an id.
TEST(NativeCodec, LoggedFlag) {
  const Config cfg = TestConfig();
  const auto codec = NewNativeCodec(cfg);
  struct Case {
    std::string payload;
    bool want;
  };
  const std::vector<Case> cases = {
      {"logged|1", true},
      {"logged|true", true},
      {"logged|TRUE", false},
      {"logged|yes", false},
      {"logged|01", false},
      {"logged| 1", false},
      {"logged|0", false},
      {"id_lang|1", false},
      {"logged|1\xC2\xA4logged|0", false},  // the last value counts
  };
  for (const auto& c : cases) {
    auto s = codec->Decode(Seal(cfg, c.payload));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->IsLoggedIn, c.want) << c.payload;
  }
}

TEST(NativeCodec, EncodeRules) {
  const Config cfg = TestConfig();
  const auto codec = NewNativeCodec(cfg);
  // A value that cannot be opened becomes a marker text, so the comparison using it fails with a
  // readable difference.
  auto open = [&](const Result<std::string>& v) {
    EXPECT_TRUE(v);
    return codec->decryptInternal(v.value_or("")).value_or("<failed>");
  };

  auto none = codec->Encode(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "session is required");

  SessionContext kept;
  // Values disagrees with Plaintext (id_lang 2 against 1) and the checksum is made up, so a match
  // shows that Plaintext is sealed as it stands, with no new checksum.
  kept.Plaintext =
      "id_lang|1\xC2\xA4"
      "checksum|whatever";
  kept.Values = {{"id_lang", "2"}};
  kept.OrderedKeys = {"id_lang"};
  EXPECT_EQ(open(codec->Encode(&kept)), kept.Plaintext) << "Plaintext wins over Values";

  SessionContext empty;
  const std::string emptyPayload = open(codec->Encode(&empty));
  // With no entries the checksum is taken over a lone separator, yet that separator is not written
  // to the payload.
  EXPECT_EQ(emptyPayload, "checksum|" + payloadChecksum(kIV, true, "\xC2\xA4"));
  EXPECT_TRUE(codec->ChecksumAccepted(emptyPayload));

  SessionContext changed;
  changed.Values = {{"checksum", "old"}, {"id_lang", "1"}, {"id_guest", "25"}, {"b", "2"}};
  // Keys in OrderedKeys come first, then b, which is only in Values. The old checksum entry is
  // skipped and a new one, taken over the body with its trailing separator, goes last.
  changed.OrderedKeys = {"checksum", "id_lang", "id_guest"};
  const std::string body =
      "id_lang|1\xC2\xA4id_guest|25\xC2\xA4"
      "b|2\xC2\xA4";
  const std::string payload = open(codec->Encode(&changed));
  EXPECT_EQ(payload, body + "checksum|" + payloadChecksum(kIV, true, body));
  EXPECT_TRUE(codec->ChecksumAccepted(payload));
  EXPECT_EQ(changed.Values.at("checksum"), "old") << "Encode changes nothing in the record";
  EXPECT_TRUE(changed.RawCookie.empty());

  // Before 1.7.7.0 the same entries carry a CRC-32.
  const auto old = NewNativeCodec(TestConfig("1.7.6.9"));
  const std::string oldPayload = old->decryptInternal(*old->Encode(&changed)).value_or("");
  EXPECT_EQ(oldPayload, body + "checksum|" + payloadChecksum(kIV, false, body));
  EXPECT_TRUE(old->ChecksumAccepted(oldPayload));
}

TEST(NativeCodec, EncodeSurfacesKeyErrors) {
  Config cfg = TestConfig();
  cfg.CookieKey = "abc";
  const auto codec = NewNativeCodec(cfg);
  SessionContext s;
  auto v = codec->Encode(&s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "odd length hex");
}

TEST(NativeCodec, PrestaShopWrittenCookiesRoundTripByteForByte) {
  const auto doc = LoadVectors("prestashop_cookies.json");
  const std::string key = Str(doc, "cookie_key");
  const auto& written = doc.as_object().at("written").as_array();
  // Without this an empty list would let the loop pass having tested nothing.
  ASSERT_FALSE(written.empty());
  for (const auto& w : written) {
    SCOPED_TRACE(Str(w, "ps_version") + " " + Str(w, "case") + " iv " + Str(w, "cookie_iv"));
    const Config cfg{.Version = Str(w, "ps_version"),
                     .CookieName = Str(w, "cookie_name"),
                     .CookieKey = key,
                     .CookieIV = Str(w, "cookie_iv"),
                     .ProjectRoot = "",
                     .BootstrapPath = ""};
    auto codec = NewCodec(cfg);
    ASSERT_TRUE(codec);
    const std::string value = Str(w, "value");
    const std::string plaintext = Str(w, "plaintext");
    auto s = (*codec)->Decode(value);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Plaintext, plaintext);
    EXPECT_EQ((*s)->LanguageID, 1);
    EXPECT_EQ((*s)->GuestID, 25);
    EXPECT_TRUE(ChecksumAccepted(plaintext, cfg.CookieIV, usesSHA256Checksum(cfg.Version)));
    if (Str(w, "case") == "logged_in_with_cart") {
      EXPECT_TRUE((*s)->IsLoggedIn);
      EXPECT_EQ((*s)->CustomerID, 5);
      EXPECT_EQ((*s)->CartID, 77);
    }

    // Re-encoding the parsed entries, as after a change, must give PrestaShop's own payload.
    SessionContext changed;
    // Plaintext stays empty so that Encode has to rebuild the payload from the entries. Copying
    // the whole record would seal the stored Plaintext and test neither the order nor the
    // checksum.
    changed.Values = (*s)->Values;
    changed.OrderedKeys = (*s)->OrderedKeys;
    auto reencoded = (*codec)->Encode(&changed);
    ASSERT_TRUE(reencoded) << reencoded.error().Message();
    auto again = (*codec)->Decode(*reencoded);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Plaintext, plaintext);

    // Unchanged records keep PrestaShop's bytes too.
    auto kept = (*codec)->Encode(s->get());
    ASSERT_TRUE(kept);
    EXPECT_NE(*kept, value) << "fresh salt and IV";
    EXPECT_EQ((*codec)->Decode(*kept).value()->Plaintext, plaintext);
  }
}

}  // namespace
}  // namespace tessary::cookie

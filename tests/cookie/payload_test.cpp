/*
 * Checks the cookie's plaintext format: key|value entries joined by the two bytes C2 A4, closed by
 * a checksum entry computed over the IV and the text before it. The earlier tests pin parsing,
 * writing, number reading and version comparison alone, against literal results. The later ones
 * chain them: serializeWithChecksum builds a payload, payloadChecksum recomputes its tail and
 * ChecksumAccepted reads it back. The shop version picks the hash, through the flag that
 * usesSHA256Checksum returns. The rejected vectors come from a JSON file in the test data
 * directory.
 */
#include "cookie/payload.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/text.hpp"
#include "cookie/helpers.hpp"

namespace tessary::cookie {
namespace {

using Map = std::unordered_map<std::string, std::string>;
using Keys = std::vector<std::string>;

// A piece is cut at its first bar, so "b|x|y" gives key b with value "x|y", and a piece with no
// bar yields nothing.
TEST(Payload, Parse) {
  struct Case {
    const char* name;
    std::string input;
    Map values;
    // Order of appearance with repeats kept, which the map cannot hold: a|1 then a|2 leaves one
    // map entry but two places here.
    Keys keys;
  };
  // Literals are broken after the separator when the next character is a hex digit: "\xA4b" would
  // be read as one overlong escape, not as byte A4 and the letter b.
  const std::vector<Case> cases = {
      {"empty", "", {}, {}},
      {"skips empty pieces and pieces without a bar",
       "a|1\xC2\xA4"
       "b|x|y\xC2\xA4\xC2\xA4"
       "c",
       {{"a", "1"}, {"b", "x|y"}},
       {"a", "b"}},
      {"empty value",
       "id_lang|1\xC2\xA4id_cart|\xC2\xA4id_guest|25",
       {{"id_lang", "1"}, {"id_cart", ""}, {"id_guest", "25"}},
       {"id_lang", "id_cart", "id_guest"}},
      {"repeated key keeps the last value and each place",
       "a|1\xC2\xA4"
       "a|2",
       {{"a", "2"}},
       {"a", "a"}},
      {"empty key", "|x", {{"", "x"}}, {""}},
      {"no trimming", " a | 1 ", {{" a ", " 1 "}}, {" a "}},
      {"a lone C2 byte is no separator",
       "a|1\xC2"
       "b|2",
       {{"a",
         "1\xC2"
         "b|2"}},
       {"a"}},
      {"trailing separator", "a|1\xC2\xA4", {{"a", "1"}}, {"a"}},
  };
  for (const auto& c : cases) {
    const auto got = parsePlaintext(c.input);
    EXPECT_EQ(got.Values, c.values) << c.name;
    EXPECT_EQ(got.OrderedKeys, c.keys) << c.name;
  }
}

// The map has no order of its own, so the output must be fixed by the key list and, for unlisted
// keys, by sorting. A listed key that is absent from the map, such as "gone", writes nothing.
TEST(Payload, Serialize) {
  struct Case {
    const char* name;
    Map values;
    Keys keys;
    std::string want;
  };
  // Bytes sort as unsigned values: B is 42, z is 7A and the accented letter starts with C3. A
  // signed comparison would put C3 first.
  const std::vector<Case> cases = {
      {"empty map", {}, {"a"}, ""},
      {"listed keys first, then the rest in byte order",
       {{"z", "1"}, {"a", "2"}, {"id_lang", "3"}},
       {"id_lang", "gone"},
       "id_lang|3\xC2\xA4"
       "a|2\xC2\xA4z|1"},
      {"repeated key is written twice with its value",
       {{"a", "2"}},
       {"a", "a"},
       "a|2\xC2\xA4"
       "a|2"},
      {"byte order puts high bytes last",
       {{"\xC3\xA9", "1"}, {"z", "2"}, {"B", "3"}},
       {},
       "B|3\xC2\xA4z|2\xC2\xA4\xC3\xA9|1"},
      {"empty value", {{"id_cart", ""}}, {"id_cart"}, "id_cart|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serializeValues(c.values, c.keys), c.want) << c.name;
  }
}

// Digits are the only characters accepted, without sign or blanks, though leading zeros are fine.
// The limit is 2^63 - 1: 9223372036854775807 passes and the next number gives nullopt instead of
// wrapping.
TEST(Payload, Int64Ptr) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"007", 7},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int64Ptr(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(Payload, VersionComparison) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.7.7", "1.7.7.0", 0},
      {"1.7.7.0", "1.7.6.9", 1},
      {"1.7.10.0", "1.7.7.0", 1},  // numeric, not text order
      {"8.2.1", "1.7.7.0", 1},
      {"1.7.6.99", "1.7.7.0", -1},
      {"", "1.7.7.0", -1},
      {"1.7.7.0-beta", "1.7.7.0", 0},
      {"1.7.7rc1", "1.7.7", 0},
      {"1.7.x", "1.7.0", 0},
      {"9.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    const int got = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(usesSHA256Checksum("1.7.6.9"));
  EXPECT_TRUE(usesSHA256Checksum("1.7.7"));
  EXPECT_TRUE(usesSHA256Checksum("8.2.1"));
  EXPECT_FALSE(usesSHA256Checksum(""));
}

TEST(Payload, ChecksumForms) {
  // SHA-256 in lowercase hex; CRC-32 as unsigned decimal, large values not negative.
  EXPECT_EQ(payloadChecksum("iv", true, "abc"), encodeHex(testing::SHA256("ivabc")));
  // The IV and the payload are hashed back to back, with nothing between them.
  const std::string text = "ivabc";
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  EXPECT_EQ(payloadChecksum("iv", false, "abc"), std::to_string(crc));
  // Printed as a signed 32-bit number this would be -390611389, which is another text and so
  // another checksum.
  EXPECT_EQ(payloadChecksum("", false, "a"), "3904355907");  // CRC-32("a") > 2^31
}

TEST(Payload, SerializeWithChecksumIsWhatPrestaShopAccepts) {
  const std::string iv = "Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K";
  struct Case {
    const char* name;
    Map values;
    Keys keys;
    std::string entries;  // what precedes the checksum entry
  };
  const std::vector<Case> cases = {
      {"no entries", {}, {}, ""},
      {"only a checksum", {{"checksum", "1"}}, {"checksum"}, ""},
      {"stale checksum is dropped wherever it stands",
       {{"checksum", "0"}, {"id_lang", "1"}, {"id_guest", "25"}},
       {"checksum", "id_lang", "id_guest", "checksum"},
       "id_lang|1\xC2\xA4id_guest|25\xC2\xA4"},
      {"value with bars", {{"a", "x|y"}}, {"a"}, "a|x|y\xC2\xA4"},
  };
  for (bool sha : {false, true}) {
    for (const auto& c : cases) {
      const std::string got = serializeWithChecksum(c.values, c.keys, iv, sha);
      // With no entries the hash covers a lone separator, although the payload itself starts
      // directly with "checksum|". Otherwise the separator before the checksum entry is part of
      // the hashed text.
      const std::string h = payloadChecksum(iv, sha, c.entries.empty() ? "\xC2\xA4" : c.entries);
      EXPECT_EQ(got, c.entries + "checksum|" + h) << c.name << " sha=" << sha;
      EXPECT_TRUE(ChecksumAccepted(got, iv, sha)) << c.name << " sha=" << sha;
      EXPECT_FALSE(ChecksumAccepted(got, iv + "x", sha)) << c.name << " sha=" << sha;
      EXPECT_FALSE(ChecksumAccepted(got, iv, !sha)) << c.name << " sha=" << sha;
    }
  }
}

TEST(Payload, RejectedVectorsFailTheChecksumCheck) {
  const auto doc = testing::LoadVectors("prestashop_cookies.json");
  const auto& rejected = doc.as_object().at("rejected").as_array();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(rejected.empty());
  for (const auto& r : rejected) {
    const std::string version = testing::Str(r, "ps").substr(1);  // "v1.7.3.0"
    const std::string iv = testing::Str(r, "cookie_iv");
    const std::string plaintext = testing::Str(r, "plaintext");
    SCOPED_TRACE(version + " " + testing::Str(r, "case"));
    ASSERT_FALSE(r.as_object().at("accepted").as_bool());
    EXPECT_FALSE(ChecksumAccepted(plaintext, iv, usesSHA256Checksum(version)));

    // Re-serialising the same entries gives a payload the check accepts.
    const auto parsed = parsePlaintext(plaintext);
    // Parsing keeps the stale checksum as an ordinary entry; the serializer drops it and appends a
    // new one.
    const std::string mended =
        serializeWithChecksum(parsed.Values, parsed.OrderedKeys, iv, usesSHA256Checksum(version));
    EXPECT_TRUE(ChecksumAccepted(mended, iv, usesSHA256Checksum(version)));
  }
}

TEST(Payload, ChecksumAcceptedFollowsPrestaShopsReading) {
  const std::string iv = "iv";
  const std::string good = serializeWithChecksum({{"a", "1"}}, {"a"}, iv, true);
  // Neither hash form contains a bar, so the text after the last bar is the whole checksum.
  const std::string h = good.substr(good.rfind('|') + 1);
  struct Case {
    const char* name;
    std::string plaintext;
    bool want;
  };
  // Ordinary values may hold bars, but the checksum's may not: the right hash followed by "|x" is
  // refused. The hash must also match in case and stand in the last entry.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"empty", "", false},
      {"no checksum entry", "a|1", false},
      {"checksum not last",
       "checksum|" + h +
           "\xC2\xA4"
           "a|1",
       false},
      {"entry added after the checksum",
       good + "\xC2\xA4"
              "b|2",
       false},
      {"upper-case hex is another text",
       "a|1\xC2\xA4"
       "checksum|" + text::ToUpperASCII(h),
       false},
      {"checksum value with a bar is not read",
       "a|1\xC2\xA4"
       "checksum|" +
           h + "|x",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChecksumAccepted(c.plaintext, iv, true), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessary::cookie

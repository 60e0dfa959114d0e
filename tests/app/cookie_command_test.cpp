/*
 * Runs the decode and encode cookie commands as plain function calls and checks the exit status,
 * standard output and standard error text they return. The tests take their settings and a real
 * cookie from one shared vector, then change a single setting or the input to reach a given
 * outcome. Decoded output is parsed back from its JSON line and held against the vector's
 * plaintext. Encoded output is decrypted again, so those checks compare payloads and not hex text.
 */
#include "app/cookie_command.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "cookie/codec.hpp"
#include "cookie/helpers.hpp"
#include "cookie/payload.hpp"

namespace tessary::app {
namespace {

// The command tests reach into the codec's and the rules' own helpers to build their cases.
using namespace cookie;  // NOLINT(google-build-using-namespace)

namespace json = boost::json;
using cookie::Config;
using cookie::testing::LoadVectors;
using cookie::testing::Str;

// The 8.2.1 logged-in cookie from the vectors, with its settings.
struct Vector {
  Config cfg;
  std::string value;
  std::string plaintext;
};

// Returns the first written cookie that matches both the version and the case. A missing vector
// throws, which fails the calling test at once and keeps it from running on an empty cookie.
Vector LoggedIn() {
  const auto doc = LoadVectors("prestashop_cookies.json");
  for (const auto& w : doc.as_object().at("written").as_array()) {
    if (Str(w, "ps_version") == "8.2.1" && Str(w, "case") == "logged_in_with_cart") {
      // The key is shared by the whole vector file and comes from doc, while the cookie name and
      // iv belong to the single cookie and come from w.
      return {Config{.Version = "8.2.1",
                     .CookieName = Str(w, "cookie_name"),
                     .CookieKey = Str(doc, "cookie_key"),
                     .CookieIV = Str(w, "cookie_iv"),
                     .ProjectRoot = "",
                     .BootstrapPath = ""},
              Str(w, "value"),
              Str(w, "plaintext")};
    }
  }
  throw std::runtime_error("vector missing");
}

// Finding the first newline at the last position proves that no second line was written. The JSON
// parser accepts trailing whitespace, so the newline can stay on the text it is given.
json::object ParseLine(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  return json::parse(out).as_object();
}

TEST(CookieCommand, DecodeDescribesPrestaShopsCookie) {
  const Vector v = LoggedIn();
  // The spaces and line ends around the value are not hex digits, so decoding can succeed only if
  // they are trimmed first.
  const auto r = DecodeCommand(v.cfg, "\n  " + v.value + " \r\n");
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_TRUE(r.Stderr.empty());
  const auto o = ParseLine(r.Stdout);
  EXPECT_EQ(o.at("parse_status"), "decoded");
  EXPECT_EQ(o.at("customer_id"), 5);
  EXPECT_EQ(o.at("cart_id"), 77);
  EXPECT_EQ(o.at("language_id"), 1);
  EXPECT_EQ(o.at("currency_id"), 1);
  // An id the cookie does not give is reported as null, so it cannot be mistaken for an id of 0.
  EXPECT_TRUE(o.at("shop_id").is_null());
  EXPECT_EQ(o.at("guest_id"), 25);
  EXPECT_EQ(o.at("logged_in"), true);
  EXPECT_EQ(o.at("checksum_ok"), true);

  // Entries in payload order, rebuilt into the very payload.
  std::string rebuilt;
  for (const auto& e : o.at("entries").as_array()) {
    // The separator goes between entries and not after the last one. Testing for an empty string
    // is enough to spot the first entry, because each entry adds at least its "|".
    if (!rebuilt.empty())
      rebuilt.append(kSeparator);
    rebuilt.append(e.as_array().at(0).as_string())
        .append("|")
        .append(e.as_array().at(1).as_string());
  }
  EXPECT_EQ(rebuilt, v.plaintext);

  // Member order as documented.
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its members in the order they were parsed, so this loop sees the
  // order in which they were printed.
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"parse_status",
                                      "entries",
                                      "customer_id",
                                      "cart_id",
                                      "language_id",
                                      "currency_id",
                                      "shop_id",
                                      "guest_id",
                                      "logged_in",
                                      "checksum_ok"}));
}

// Blank input counts as a visitor without a cookie and not as a failure: the status is 0, the ids
// are null, and entries is an empty array.
TEST(CookieCommand, DecodeEmptyInputIsAnonymous) {
  const Vector v = LoggedIn();
  const auto r = DecodeCommand(v.cfg, " \n");
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const auto o = ParseLine(r.Stdout);
  EXPECT_EQ(o.at("parse_status"), "anonymous");
  EXPECT_TRUE(o.at("entries").as_array().empty());
  EXPECT_TRUE(o.at("customer_id").is_null());
  EXPECT_TRUE(o.at("cart_id").is_null());
  EXPECT_EQ(o.at("logged_in"), false);
  EXPECT_EQ(o.at("checksum_ok"), false);
}

TEST(CookieCommand, DecodeShowsRepeatedKeysWithTheirValueAndReplacesBadUTF8) {
  const Vector v = LoggedIn();
  // The literal is split after \xFF and after \xA4 where an "e" or "a" follows, because a hex
  // escape would otherwise swallow that letter as one more digit.
  const std::string payload =
      "a|1\xC2\xA4name|J\xFF"
      "e\xC2\xA4"
      "a|2\xC2\xA4q|\"<&>\"";
  // The payload is encrypted just as written and holds no checksum entry, which is why checksum_ok
  // is expected to be false below.
  const auto r = DecodeCommand(v.cfg, *encryptInternal(v.cfg.CookieKey, payload));
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const auto o = ParseLine(r.Stdout);
  // Both "a" entries keep their place but show the last value, 2, so the earlier 1 is gone. The
  // lone byte FF becomes EF BF BD, the UTF-8 form of U+FFFD. Since the entries are parsed and
  // serialized again here, this does not fix how the command itself escapes characters.
  EXPECT_EQ(json::serialize(o.at("entries")),
            R"([["a","2"],["name","J)"
            "\xEF\xBF\xBD"
            R"(e"],["a","2"],["q","\"<&>\""]])");
  EXPECT_EQ(o.at("checksum_ok"), false);
}

// Each failure gives status 1, no standard output and one exact message. Its prefix names the
// stage: a missing key or iv stops the making of the codec, anything else stops the decoding.
TEST(CookieCommand, Failures) {
  const Vector v = LoggedIn();
  Config noKey = v.cfg;
  noKey.CookieKey.clear();
  Config noIV = v.cfg;
  noIV.CookieIV.clear();
  Config badKey = v.cfg;
  // Three hex digits cannot form whole bytes. The key is not empty, though, so the codec is still
  // made and the error appears only while decoding.
  badKey.CookieKey = "abc";
  struct Case {
    const char* name;
    Config cfg;
    std::string input;
    std::string want;
  };
  // The broken values keep an even length, so they get past the odd-length check: "zz" adds two
  // characters, and 166 characters are 83 whole bytes, too few for a ciphertext.
  const std::vector<Case> cases = {
      {"no key",
       noKey,
       v.value,
       "create cookie codec: cookie key is required for native cookie encoding and decoding\n"},
      {"no iv", noIV, v.value, "create cookie codec: cookie iv is required for cookie checksums\n"},
      {"not hex", v.cfg, "zz" + v.value, "decode cookie: invalid cookie hex\n"},
      {"truncated", v.cfg, v.value.substr(0, 166), "decode cookie: ciphertext too short\n"},
      {"bad key", badKey, v.value, "decode cookie: odd length hex\n"},
  };
  for (const auto& c : cases) {
    const auto r = DecodeCommand(c.cfg, c.input);
    EXPECT_EQ(r.Status, 1) << c.name;
    EXPECT_EQ(r.Stderr, c.want) << c.name;
    EXPECT_TRUE(r.Stdout.empty()) << c.name;
  }
}

TEST(CookieCommand, EncodeWritesEntriesWithPrestaShopsChecksum) {
  const Vector v = LoggedIn();
  const auto codec = NewNativeCodec(v.cfg);
  // The input repeats id_lang with a new value and brings its own checksum, neither of which may
  // reach the cookie unchanged.
  const std::string input =
      R"({"entries": [["id_lang", "1"], ["checksum", "stale"], ["id_guest", "25"],)"
      R"( ["id_lang", "2"], ["name", "Ji\u0159\u00ed|x"]]})";
  const auto r = EncodeCommand(v.cfg, input);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  ASSERT_FALSE(r.Stdout.empty());
  EXPECT_EQ(r.Stdout.back(), '\n');
  const std::string value = r.Stdout.substr(0, r.Stdout.size() - 1);
  EXPECT_EQ(value, encodeHex(*decodeHex(value))) << "lowercase hex";
  // The stale checksum is dropped, and both id_lang entries carry the last value, 2. The body ends
  // with a separator, and the checksum covers that separator too. A "|" is allowed inside a value,
  // as in the name here.
  const std::string body =
      "id_lang|2\xC2\xA4id_guest|25\xC2\xA4id_lang|2\xC2\xA4name|Ji\xC5\x99\xC3\xAD|x\xC2\xA4";
  EXPECT_EQ(codec->decryptInternal(value).value_or("<failed>"),
            body + "checksum|" + payloadChecksum(v.cfg.CookieIV, true, body));

  // The whole PrestaShop payload, fed back as entries, encodes to PrestaShop's own bytes.
  const auto decoded = DecodeCommand(v.cfg, v.value);
  ASSERT_EQ(decoded.Status, 0);
  const auto o = ParseLine(decoded.Stdout);
  const auto again =
      EncodeCommand(v.cfg, json::serialize(json::object{{"entries", o.at("entries")}}));
  ASSERT_EQ(again.Status, 0) << again.Stderr;
  EXPECT_EQ(
      codec->decryptInternal(again.Stdout.substr(0, again.Stdout.size() - 1)).value_or("<failed>"),
      v.plaintext);

  // An empty list is valid input and still yields a cookie whose checksum the codec accepts.
  const auto none = EncodeCommand(v.cfg, R"({"entries": []})");
  ASSERT_EQ(none.Status, 0) << none.Stderr;
  EXPECT_TRUE(codec->ChecksumAccepted(
      codec->decryptInternal(none.Stdout.substr(0, none.Stdout.size() - 1)).value_or("")));
}

TEST(CookieCommand, EncodeRefusesBadInput) {
  const Vector v = LoggedIn();
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "read entries: invalid JSON"},
      {"[1]", R"(read entries: expected {"entries": [[key, value], ...]})"},
      {R"({"entries": {}})", R"(read entries: expected {"entries": [[key, value], ...]})"},
      {R"({"entries": [["a"]]})", "read entries: entry 1: not a [key, value] pair of strings"},
      {R"({"entries": [["a", 1]]})", "read entries: entry 1: not a [key, value] pair of strings"},
      {R"({"entries": [["a", "1"], ["", "x"]]})", "read entries: entry 2: empty key"},
      {R"({"entries": [["a|b", "x"]]})", R"(read entries: entry 1: key holds "|")"},
      {R"({"entries": [["a\u00a4", "x"]]})", "read entries: entry 1: key holds \"\xC2\xA4\""},
      {R"({"entries": [["a", "x\u00a4y"]]})", "read entries: entry 1: value holds \"\xC2\xA4\""},
  };
  for (const auto& c : cases) {
    const auto r = EncodeCommand(v.cfg, c.input);
    EXPECT_EQ(r.Status, 1) << c.input;
    EXPECT_TRUE(r.Stdout.empty()) << c.input;
    // Only the start of the message is compared, so more detail may follow it.
    EXPECT_EQ(r.Stderr.substr(0, c.want.size()), c.want) << c.input;
    EXPECT_EQ(r.Stderr.back(), '\n');
  }

  Config noKey = v.cfg;
  noKey.CookieKey.clear();
  const auto r = EncodeCommand(noKey, R"({"entries": []})");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(
      r.Stderr,
      "create cookie codec: cookie key is required for native cookie encoding and decoding\n");
}

}  // namespace
}  // namespace tessary::app

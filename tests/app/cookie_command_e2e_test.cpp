// `tessary cookie decode|encode` run as the real binary: controlled environment, a fresh working
// directory without ".env", standard input through a pipe.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "cookie/codec.hpp"
#include "cookie/helpers.hpp"
#include "cookie/payload.hpp"
#include "e2e/harness.hpp"

namespace tessary::cookie {
namespace {

namespace json = boost::json;
using Env = std::map<std::string, std::string>;

// Gives each test its own temporary directory and two recorded PrestaShop cookies of the same
// logged-in case, one from 8.2.1 and one from another version. Tests loop over both, because the
// version changes how the checksum is made.
class CookieCommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tessary-cookie-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const auto doc = testing::LoadVectors("prestashop_cookies.json");
    key_ = testing::Str(doc, "cookie_key");
    for (const auto& w : doc.as_object().at("written").as_array()) {
      // Only one case is taken from the vectors. A version other than 8.2.1 lands in old_, and if
      // several matched, the last one would stay.
      if (testing::Str(w, "case") != "logged_in_with_cart")
        continue;
      (testing::Str(w, "ps_version") == "8.2.1" ? modern_ : old_) = w.as_object();
    }
    // Stops the test here if a vector is missing; otherwise the first at() on an empty object
    // would throw with a less helpful message.
    ASSERT_FALSE(modern_.empty() || old_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The settings of a vector's PrestaShop; the database DSN points nowhere, since the commands
  // must not open it.
  Env EnvFor(const json::object& w) const {
    // The proxy target is set although no request is made, because the program refuses to start
    // the command without it, as the first case of Failures shows.
    return {{"PRESTASHOP_PROXY_TARGET", "http://127.0.0.1:9"},
            {"PRESTASHOP_DB_DSN", "root@tcp(127.0.0.1:9)/none"},
            {"PRESTASHOP_COOKIE_KEY", key_},
            {"PRESTASHOP_COOKIE_IV", std::string(w.at("cookie_iv").as_string())},
            {"PRESTASHOP_VERSION", std::string(w.at("ps_version").as_string())},
            {"PRESTASHOP_PROJECT_ROOT", dir_}};
  }
  // Uses the same key, IV and version as EnvFor, so that a codec inside the test can open what the
  // binary has encoded.
  Config CodecConfig(const json::object& w) const {
    return Config{.Version = std::string(w.at("ps_version").as_string()),
                  .CookieName = "",
                  .CookieKey = key_,
                  .CookieIV = std::string(w.at("cookie_iv").as_string()),
                  .ProjectRoot = "",
                  .BootstrapPath = ""};
  }

  std::string dir_, key_;
  json::object modern_, old_;
};

// Checks the fields that decode prints for both versions, then reads the old cookie under the
// wrong version.
TEST_F(CookieCommandE2E, DecodeReadsPrestaShopsCookies) {
  for (const json::object* w : {&modern_, &old_}) {
    const std::string version(w->at("ps_version").as_string());
    // The blanks in front and the line break after the cookie check that decode ignores white
    // space around its input.
    const e2e::CommandResult r =
        e2e::RunCommand({"cookie", "decode"},
                        EnvFor(*w),
                        dir_,
                        "  " + std::string(w->at("value").as_string()) + "\n");
    ASSERT_EQ(r.status, 0) << version << ": " << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    // The first line break is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const auto o = json::parse(r.out).as_object();
    EXPECT_EQ(o.at("parse_status"), "decoded") << version;
    EXPECT_EQ(o.at("customer_id"), 5) << version;
    EXPECT_EQ(o.at("cart_id"), 77) << version;
    EXPECT_EQ(o.at("guest_id"), 25) << version;
    // An id that the cookie does not hold is printed as null and not as 0 or left out.
    EXPECT_TRUE(o.at("shop_id").is_null()) << version;
    EXPECT_EQ(o.at("logged_in"), true) << version;
    EXPECT_EQ(o.at("checksum_ok"), true) << version;
    const auto& last = o.at("entries").as_array().back().as_array();
    EXPECT_EQ(last.at(0), "checksum");
  }

  // The version decides the checksum: a CRC-32 cookie read as a modern shop's fails the check.
  Env env = EnvFor(old_);
  env["PRESTASHOP_VERSION"] = "8.2.1";
  const e2e::CommandResult r =
      e2e::RunCommand({"cookie", "decode"}, env, dir_, std::string(old_.at("value").as_string()));
  // A failed checksum is a result and not an error: the exit status stays 0 and only checksum_ok
  // tells.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).as_object().at("checksum_ok"), false);
}

// No input at all is a visitor without a cookie, so the command succeeds and prints the full
// object with no entries and a null id.
TEST_F(CookieCommandE2E, DecodeEmptyInputIsAnonymous) {
  const e2e::CommandResult r = e2e::RunCommand({"cookie", "decode"}, EnvFor(modern_), dir_, "");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto o = json::parse(r.out).as_object();
  EXPECT_EQ(o.at("parse_status"), "anonymous");
  EXPECT_TRUE(o.at("entries").as_array().empty());
  EXPECT_TRUE(o.at("customer_id").is_null());
}

// Decodes a recorded cookie, encodes its entries again and compares the payloads, so that a lost,
// reordered or changed entry would show.
TEST_F(CookieCommandE2E, EncodeThenDecodeRoundTrips) {
  for (const json::object* w : {&modern_, &old_}) {
    const std::string version(w->at("ps_version").as_string());
    const e2e::CommandResult dec = e2e::RunCommand(
        {"cookie", "decode"}, EnvFor(*w), dir_, std::string(w->at("value").as_string()));
    ASSERT_EQ(dec.status, 0) << dec.err;
    // auto takes a copy, which is needed because the parsed document is a temporary and is gone
    // after this statement.
    const auto entries = json::parse(dec.out).as_object().at("entries");
    const e2e::CommandResult enc =
        e2e::RunCommand({"cookie", "encode"},
                        EnvFor(*w),
                        dir_,
                        json::serialize(json::object{{"entries", entries}}));
    ASSERT_EQ(enc.status, 0) << version << ": " << enc.err;
    ASSERT_FALSE(enc.out.empty());
    EXPECT_EQ(enc.out.back(), '\n');
    // The printed line break is not part of the cookie, so it is cut off before decrypting.
    const std::string value = enc.out.substr(0, enc.out.size() - 1);

    // PrestaShop's own payload, byte for byte, and accepted by its check.
    const auto codec = NewNativeCodec(CodecConfig(*w));
    // The comparison is made on the decrypted payload, so the test does not require the encrypted
    // text to equal the recorded one.
    const auto plain = codec->decryptInternal(value);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, std::string(w->at("plaintext").as_string())) << version;

    // The binary also has to accept its own cookie, checksum included.
    const e2e::CommandResult again = e2e::RunCommand({"cookie", "decode"}, EnvFor(*w), dir_, value);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(json::parse(again.out).as_object().at("checksum_ok"), true);
  }
}

// Each case breaks one thing and leaves the rest valid, so the message can come only from that
// fault.
TEST_F(CookieCommandE2E, Failures) {
  Env noProxy = EnvFor(modern_);
  noProxy.erase("PRESTASHOP_PROXY_TARGET");
  Env noKey = EnvFor(modern_);
  noKey.erase("PRESTASHOP_COOKIE_KEY");
  Env noIV = EnvFor(modern_);
  noIV.erase("PRESTASHOP_COOKIE_IV");
  struct Case {
    const char* name;
    std::string command;
    Env env;
    std::string input;
    std::string want;  // the start of standard error
  };
  // The settings and iv cases use empty input, which decodes without error under full settings, so
  // it is the missing setting that fails. The third entry field is the environment, the fourth the
  // standard input.
  const std::vector<Case> cases = {
      {"settings", "decode", noProxy, "", "load config: PRESTASHOP_PROXY_TARGET is required\n"},
      {"no key",
       "encode",
       noKey,
       R"({"entries": []})",
       "create cookie codec: cookie key is required for native cookie encoding and decoding\n"},
      {"no iv",
       "decode",
       noIV,
       "",
       "create cookie codec: cookie iv is required for cookie checksums\n"},
      {"bad cookie",
       "decode",
       EnvFor(modern_),
       "not a cookie",
       "decode cookie: invalid cookie hex\n"},
      {"bad entries",
       "encode",
       EnvFor(modern_),
       R"({"entries": [["id|lang", "1"]]})",
       "read entries: entry 1: key holds \"|\"\n"},
      {"not JSON", "encode", EnvFor(modern_), "{", "read entries: invalid JSON"},
  };
  for (const auto& c : cases) {
    const e2e::CommandResult r = e2e::RunCommand({"cookie", c.command}, c.env, dir_, c.input);
    // A failure gives status 1 and leaves standard output empty, so a caller reading the output
    // never gets half a result.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Only the start is compared, because the JSON message goes on with text that the test does
    // not fix. The other expected texts include their line break.
    EXPECT_EQ(r.err.substr(0, c.want.size()), c.want) << c.name << ": " << r.err;
  }

  const e2e::CommandResult usage =
      e2e::RunCommand({"cookie", "frobnicate"}, EnvFor(modern_), dir_, "");
  // An unknown subcommand is a usage error with its own status, 2, apart from the 1 of a command
  // that ran and failed.
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage"), std::string::npos);
}

}  // namespace
}  // namespace tessary::cookie

// Cookie values and payloads from outside: decryption with a fixed key, payload parsing, and the
// invariants that tie decoding and encoding together.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cookie/codec.hpp"
#include "cookie/envelope.hpp"
#include "cookie/payload.hpp"

namespace {

using namespace tessary::cookie;

// A fixed, valid key text (header, 32 raw bytes, SHA-256 checksum).
constexpr std::string_view kKeyText =
    "def00000e16dc3edd110696bd3150fe83ed984e7cea0c8e25eca076e8ace3d4d527798e20d01a0331199c916d09"
    "bcc8ce57d8485a172e33d3580bc014911370c8aa204b5";

const nativeCodec& FuzzCodec() {
  static const auto codec = NewNativeCodec(Config{.Version = "8.2.1",
                                                  .CookieName = "PrestaShop-fuzz",
                                                  .CookieKey = std::string(kKeyText),
                                                  .CookieIV = "Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K",
                                                  .ProjectRoot = "",
                                                  .BootstrapPath = ""});
  return *codec;
}

void Check(bool ok) {
  if (!ok)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const nativeCodec& codec = FuzzCodec();

  // As a cookie value: must fail cleanly or decode.
  if (auto s = codec.Decode(input); s)
    Check(codec.Encode(s->get()).has_value());

  // As a payload: parsing then serialising then parsing again keeps every entry and its place.
  const ParsedPayload parsed = parsePlaintext(input);
  const ParsedPayload again = parsePlaintext(serializeValues(parsed.Values, parsed.OrderedKeys));
  Check(again.Values == parsed.Values && again.OrderedKeys == parsed.OrderedKeys);
  (void)ChecksumAccepted(input, "iv", true);
  (void)ChecksumAccepted(input, "iv", false);
  for (const auto& k : parsed.OrderedKeys)
    (void)int64Ptr(parsed.Values.at(k));

  // Sealed with the key: opens to the same bytes, and the decoded record re-encodes to a payload
  // PrestaShop's check accepts.
  auto sealed = codec.encryptInternal(input);
  Check(sealed.has_value());
  auto opened = codec.decryptInternal(*sealed);
  Check(opened.has_value() && *opened == input);
  auto s = codec.Decode(*sealed);
  Check(s.has_value());
  SessionContext changed;
  changed.Values = (*s)->Values;
  changed.OrderedKeys = (*s)->OrderedKeys;
  auto value = codec.Encode(&changed);
  Check(value.has_value());
  auto payload = codec.decryptInternal(*value);
  Check(payload.has_value() && codec.ChecksumAccepted(*payload));
  return 0;
}

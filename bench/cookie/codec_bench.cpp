// Decode and Encode of a typical logged-in visitor's cookie (about 300 payload bytes).

#include <string>

#include <benchmark/benchmark.h>

#include "cookie/codec.hpp"
#include "cookie/payload.hpp"

namespace {

using namespace tessary::cookie;

constexpr const char* kKeyText =
    "def00000e16dc3edd110696bd3150fe83ed984e7cea0c8e25eca076e8ace3d4d527798e20d01a0331199c916d09"
    "bcc8ce57d8485a172e33d3580bc014911370c8aa204b5";

Config BenchConfig() {
  return Config{.Version = "8.2.1",
                .CookieName = "PrestaShop-bench",
                .CookieKey = kKeyText,
                .CookieIV = "Qb8ZpR3kXv2LmN7sTw4yUc6dEf9gHj1K",
                .ProjectRoot = "",
                .BootstrapPath = ""};
}

// A logged-in visitor with a cart, as PrestaShop writes it: 300 bytes with its checksum.
std::string TypicalPayload() {
  const std::string body =
      "date_add|2024-03-09 17:05:00\xC2\xA4id_lang|1\xC2\xA4id_currency|1\xC2\xA4id_guest|25"
      "\xC2\xA4id_connections|31\xC2\xA4id_cart|77\xC2\xA4id_customer|5\xC2\xA4"
      "customer_lastname|Doe\xC2\xA4"
      "customer_firstname|Jane\xC2\xA4passwd|$2y$10$abc\xC2\xA4"
      "logged|1\xC2\xA4"
      "email|jane@example.com\xC2\xA4is_guest|\xC2\xA4";
  return body + "checksum|" + payloadChecksum(BenchConfig().CookieIV, true, body);
}

void BM_Decode(benchmark::State& state) {
  const auto codec = NewNativeCodec(BenchConfig());
  const std::string value = *codec->encryptInternal(TypicalPayload());
  for (auto _ : state) {
    auto s = codec->Decode(value);
    benchmark::DoNotOptimize(s);
  }
  state.counters["payload_bytes"] = static_cast<double>(TypicalPayload().size());
}
BENCHMARK(BM_Decode);

// An unchanged record: its Plaintext is sealed as it is.
void BM_EncodeUnchanged(benchmark::State& state) {
  const auto codec = NewNativeCodec(BenchConfig());
  const auto session = *codec->Decode(*codec->encryptInternal(TypicalPayload()));
  for (auto _ : state) {
    auto v = codec->Encode(session.get());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EncodeUnchanged);

// A changed record: entries serialised, checksum computed, then sealed.
void BM_EncodeChanged(benchmark::State& state) {
  const auto codec = NewNativeCodec(BenchConfig());
  const auto decoded = *codec->Decode(*codec->encryptInternal(TypicalPayload()));
  SessionContext changed;
  changed.Values = decoded->Values;
  changed.OrderedKeys = decoded->OrderedKeys;
  for (auto _ : state) {
    auto v = codec->Encode(&changed);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EncodeChanged);

// The part of every operation that is key loading and derivation alone.
void BM_DeriveKeys(benchmark::State& state) {
  const auto codec = NewNativeCodec(BenchConfig());
  const std::string salt(saltSize, '\x07');
  const Bytes s(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size());
  for (auto _ : state) {
    auto k = codec->deriveKeys(s);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DeriveKeys);

}  // namespace

BENCHMARK_MAIN();

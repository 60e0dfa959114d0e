// tessary-demo-data: what the demo loads into its database, and a cookie key for it.
//   tessary-demo-data sql [PREFIX]   the demo shop's schema and rows as SQL (prefix "ps_")
//   tessary-demo-data key            a new random cookie key text (php-encryption's key format)
//   tessary-demo-data urls           "NAME PATH" lines: pages worth opening first

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/text.hpp"
#include "demo/shop_data.hpp"

namespace {

int usage() {
  std::fputs("usage: tessary-demo-data sql [PREFIX] | key | urls\n", stderr);
  return 2;
}

// Header DE F0 00 00, 32 random key bytes, and the SHA-256 of both, as lower-case hex.
int printKey() {
  std::array<unsigned char, 4 + 32 + SHA256_DIGEST_LENGTH> blob{0xDE, 0xF0, 0x00, 0x00};
  if (RAND_bytes(blob.data() + 4, 32) != 1) {
    std::fputs("tessary-demo-data: no random bytes\n", stderr);
    return 1;
  }
  SHA256(blob.data(), 4 + 32, blob.data() + 4 + 32);
  std::string hex =
      tessary::text::EncodeHex({reinterpret_cast<const char*>(blob.data()), blob.size()});
  OPENSSL_cleanse(blob.data(), blob.size());
  std::printf("%s\n", hex.c_str());
  OPENSSL_cleanse(hex.data(), hex.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc >= 2 ? argv[1] : "";
  if (cmd == "key" && argc == 2) {
    return printKey();
  }
  if (cmd == "urls" && argc == 2) {
    const auto catalog = tessary::demo::Build();
    const auto& category = *catalog.FindCategory(3);
    const auto& product = catalog.products.front();
    std::printf("home /\ncategory %s\nproduct %s\nfrench %s\n",
                tessary::demo::CategoryPath(catalog, category, "en").c_str(),
                tessary::demo::ProductPath(catalog, product, "en").c_str(),
                tessary::demo::CategoryPath(catalog, category, "fr").c_str());
    return 0;
  }
  if (cmd == "sql" && argc <= 3) {
    const std::string sql =
        tessary::demo::SQL(tessary::demo::Build(), argc == 3 ? argv[2] : "ps_");
    return std::fwrite(sql.data(), 1, sql.size(), stdout) == sql.size() ? 0 : 1;
  }
  return usage();
}

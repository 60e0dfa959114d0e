/*
 * Hashes bytes to MD5 hex text through OpenSSL's EVP calls; a failure at any step gives nullopt.
 */
#include "common/digest.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "common/text.hpp"

namespace tessary::digest {

namespace {

struct MDFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A failed fetch is kept too: the null stays for the life of the process.
const EVP_MD* md5() {
  static const std::unique_ptr<EVP_MD, MDFree> fetched(EVP_MD_fetch(nullptr, "MD5", nullptr));
  return fetched.get();
}

}  // namespace

std::optional<std::string> MD5Hex(std::string_view data) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = md5();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // Init restarts the thread's reused context, so nothing carries over from an earlier call.
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    return std::nullopt;
  }
  // MD5 sets len to 16, so the buffer's unused tail is left out.
  return text::EncodeHex({reinterpret_cast<const char*>(out.data()), len});
}

}  // namespace tessary::digest

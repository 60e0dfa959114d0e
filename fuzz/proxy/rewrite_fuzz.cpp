// Arbitrary target URLs and request paths. The input is a target, a NUL byte and a request
// path; without a NUL the whole input is both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "proxy/rewrite.hpp"

namespace {

using namespace tessary::proxy;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes valid escapes; a "%" that starts none stands for itself.
std::string lenientDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes a path may hold raw; anything else must arrive escaped upstream.
bool rawInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-_.~!$&'()*+,;=:@/[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void checkNormalized(std::string_view in) {
  const std::string out = NormalizeEscapedPath(in);
  // Escapes kept and bytes escaped: the decoded bytes are the same.
  check(lenientDecode(out) == lenientDecode(in));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '%') {
      check(i + 2 < out.size() && hexValue(out[i + 1]) >= 0 && hexValue(out[i + 2]) >= 0);
      i += 2;
    } else {
      check(rawInPath(c));
    }
  }
  check(NormalizeEscapedPath(out) == out);
}

void checkJoined(std::string_view a, std::string_view b) {
  const std::string joined = JoinPaths(a, b);
  std::string_view left = a;
  std::string_view right = b;
  if (left.ends_with('/'))
    left.remove_suffix(1);
  if (right.starts_with('/'))
    right.remove_prefix(1);
  check(joined == std::string(left) + "/" + std::string(right));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view target = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (const auto t = ParseTarget(target)) {
    check(NormalizeEscapedPath(t->escapedPath) == t->escapedPath);
    if (t->scheme == "http" || t->scheme == "https")
      check(t->port != 0);
    for (const char c : t->scheme)
      check(!(c >= 'A' && c <= 'Z'));
    checkJoined(t->escapedPath, NormalizeEscapedPath(path));
  } else {
    check(t.error().Message().starts_with("parse \""));
  }
  checkNormalized(path);
  checkJoined(target, path);
  const std::string quoted = tessary::text::Quote(path);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  return 0;
}

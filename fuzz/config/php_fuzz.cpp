// Arbitrary installation file text through the PHP literal readers. The input also yields a key
// and a value (split at the first NUL) that are written as PHP literals and must read back as
// they were.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

using namespace tessary::config;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// The body of a PHP single-quoted literal that reads as `s`.
std::string quoteBody(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '\'')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Whatever the file holds, reading it terminates without fault.
  (void)parsePHPParameters(input);
  (void)parseDefine(input, "_COOKIE_KEY_");
  (void)parseVersionLiteral(input);
  const std::string decoded = decodePHPSingleQuoted(input);
  check(decoded.size() <= input.size());

  const std::size_t nul = input.find('\0');
  const std::string_view key = input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? input : input.substr(nul + 1);
  check(decodePHPSingleQuoted(quoteBody(value)) == value);

  // A constant's name is looked up as written in the file, so only names that need no escape.
  if (key.find_first_of("'\\") == std::string_view::npos) {
    const std::string define =
        "<?php\ndefine('" + std::string(key) + "', '" + quoteBody(value) + "');\n";
    check(parseDefine(define, key) == value);
  }

  if (!key.empty()) {
    const std::string parameters =
        "<?php return array (\n  '" + quoteBody(key) + "' => '" + quoteBody(value) + "',\n);\n";
    const auto params = parsePHPParameters(parameters);
    const auto it = params.find(std::string(key));
    check(it != params.end());
    // "%%" reads as "%"; a value without it comes back unchanged.
    if (value.find("%%") == std::string_view::npos)
      check(it->second == value);
  }
  return 0;
}

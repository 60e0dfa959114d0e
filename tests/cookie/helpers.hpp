#pragma once

// Shared by the cookie tests: the vector files of the real peer and key texts made to order.

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include "cookie/envelope.hpp"

namespace tessary::cookie::testing {

inline boost::json::value LoadVectors(std::string_view file) {
  const std::string path = std::string(TESSARY_DATA_DIR) + "/vectors/" + std::string(file);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str());
}

inline std::string Str(const boost::json::value& v, std::string_view field) {
  return std::string(v.as_object().at(field).as_string());
}

inline std::string SHA256(std::string_view data) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return {reinterpret_cast<const char*>(md.data()), len};
}

/// The key blob header DE F0 00 00 followed by `body`, plus a correct checksum.
inline std::string KeyBlob(std::string_view body) {
  std::string blob("\xDE\xF0\x00\x00", 4);
  blob.append(body);
  blob.append(SHA256(blob));
  return blob;
}

/// A valid key text for 32 raw key bytes all equal to `fill`.
inline std::string KeyText(char fill = '\x42') {
  return encodeHex(KeyBlob(std::string(32, fill)));
}

/// Flips one bit of the byte at `byte` in a hex text.
inline std::string FlipBit(std::string_view hex, std::size_t byte, int bit) {
  std::string raw = *decodeHex(hex);
  raw[byte] = static_cast<char>(raw[byte] ^ (1 << bit));
  return encodeHex(raw);
}

}  // namespace tessary::cookie::testing

/*
 * Splits cookie plaintext into a value map and a key list, writes them back as text, and makes and
 * checks the checksum entry. Reading and checking both walk the pieces through forEachPiece;
 * writing lets listedKeys settle the order and writeEntries join the entries.
 * serializeWithChecksum and ChecksumAccepted must hash the same text, the entries before the last
 * one plus a closing separator, so a change to one needs the same change in the other. Nothing is
 * kept between calls.
 */
#include "cookie/payload.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <zlib.h>

#include "cookie/envelope.hpp"

namespace tessary::cookie {
namespace {

using Values = std::unordered_map<std::string, std::string>;

// Calls `piece` for each text between separators, empty pieces included (as PHP's explode).
template <typename F>
void forEachPiece(std::string_view input, F&& piece) {
  std::size_t start = 0;
  while (true) {
    // Each round looks for the next separator from `start`. "a|1¤b|2" gives "a|1" and "b|2", and
    // an empty input still gives one empty piece.
    const std::size_t at = input.find(kSeparator, start);
    if (at == std::string_view::npos) {
      piece(input.substr(start));
      return;
    }
    piece(input.substr(start, at - start));
    start = at + kSeparator.size();
  }
}

// The keys in the order serializeValues writes them, `skip` left out.
std::vector<const std::string*> listedKeys(const Values& values,
                                           const std::vector<std::string>& orderedKeys,
                                           std::string_view skip,
                                           bool skipping) {
  // The pointers refer to the keys inside `values`, so the list is usable only while that map
  // lives and keeps these entries.
  std::vector<const std::string*> listed;
  listed.reserve(orderedKeys.size() + values.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& k : orderedKeys) {
    // `skipping` is a flag of its own because "" can be a real key (the piece "|x" parses to it),
    // so an empty `skip` could not mean "leave nothing out".
    if (skipping && k == skip)
      continue;
    auto it = values.find(k);
    if (it == values.end())
      continue;
    listed.push_back(&it->first);
    seen.insert(it->first);
  }
  // Keys that `orderedKeys` does not name. The map's own order is unspecified, so they are sorted
  // to make equal input give equal text, and with it an equal checksum.
  std::vector<const std::string*> rest;
  for (const auto& [k, v] : values) {
    if (skipping && k == skip)
      continue;
    if (!seen.contains(k))
      rest.push_back(&k);
  }
  std::sort(rest.begin(), rest.end(), [](const std::string* a, const std::string* b) {
    return *a < *b;  // std::string compares bytes as unsigned char: byte order
  });
  listed.insert(listed.end(), rest.begin(), rest.end());
  return listed;
}

std::string writeEntries(const Values& values, const std::vector<const std::string*>& keys) {
  // Counts one separator per entry, one more than is written, so the appends below fit without
  // growing the string.
  std::size_t size = 0;
  for (const auto* k : keys)
    size += k->size() + 1 + values.at(*k).size() + kSeparator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0)
      out.append(kSeparator);
    out.append(*keys[i]);
    out.push_back('|');
    out.append(values.at(*keys[i]));
  }
  return out;
}

std::uint64_t versionPart(std::string_view part) {
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9')
      break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the number saturates at the maximum instead of wrapping to a
    // small one that would compare as an older version.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    n = n * 10 + d;
  }
  return n;
}

std::vector<std::uint64_t> versionParts(std::string_view v) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    // An empty part counts as 0, so "1..2" becomes 1, 0, 2 and an empty text becomes the single
    // part 0.
    parts.push_back(
        versionPart(v.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

ParsedPayload parsePlaintext(std::string_view input) {
  ParsedPayload out;
  forEachPiece(input, [&](std::string_view piece) {
    const std::size_t bar = piece.find('|');
    if (piece.empty() || bar == std::string_view::npos)
      return;
    std::string k(piece.substr(0, bar));
    // The key is copied into the map here because the next line moves it away. "a|1¤b|2¤a|3" ends
    // with a=3, b=2 and the order a, b, a.
    out.Values.insert_or_assign(k, std::string(piece.substr(bar + 1)));
    out.OrderedKeys.push_back(std::move(k));
  });
  return out;
}

std::string serializeValues(const Values& values, const std::vector<std::string>& orderedKeys) {
  if (values.empty())
    return {};
  return writeEntries(values, listedKeys(values, orderedKeys, {}, false));
}

std::optional<std::int64_t> int64Ptr(std::string_view value) {
  if (value.empty())
    return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    // The limit is tested with this digit included: 9223372036854775807 passes, while a last digit
    // of 8 lowers the bound to 922337203685477579 and is refused.
    const int d = c - '0';
    // Out of range is absent rather than wrapped: no real id gets there.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

bool usesSHA256Checksum(std::string_view version) {
  return compareVersions(version, "1.7.7.0") >= 0;
}

std::string payloadChecksum(std::string_view cookieIV, bool sha256, std::string_view text) {
  if (sha256) {
    // SHA-256 of memory fails only if OpenSSL cannot allocate; then no checksum matches.
    const std::string digest = sha256Digest({cookieIV, text});
    return digest.empty() ? std::string() : encodeHex(digest);
  }
  // Starts from zlib's initial value and feeds both texts in turn, which gives the CRC of their
  // concatenation without building it.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(cookieIV.data()), cookieIV.size());
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return std::to_string(static_cast<std::uint32_t>(crc));
}

std::string serializeWithChecksum(const Values& values,
                                  const std::vector<std::string>& orderedKeys,
                                  std::string_view cookieIV,
                                  bool sha256) {
  // A "checksum" entry already in `values` is left out, or the old one would be hashed and written
  // next to the new one.
  std::string out = writeEntries(values, listedKeys(values, orderedKeys, kChecksumKey, true));
  // An entry holds at least its "|", so an empty text here means that there is no other entry.
  if (!out.empty())
    out.append(kSeparator);
  // PrestaShop re-reads by dropping the last piece and hashing the rest plus "¤"; with no other
  // entry that rest is just "¤".
  std::string checksum = out.empty() ? payloadChecksum(cookieIV, sha256, kSeparator)
                                     : payloadChecksum(cookieIV, sha256, out);
  out.append(kChecksumKey);
  out.push_back('|');
  out.append(checksum);
  return out;
}

bool ChecksumAccepted(std::string_view plaintext, std::string_view cookieIV, bool sha256) {
  std::string_view head;  // everything before the last piece
  const std::size_t last = plaintext.rfind(kSeparator);
  if (last != std::string_view::npos)
    head = plaintext.substr(0, last);
  // "a|1¤checksum|H" is hashed as "a|1¤". Without a separator `head` stays empty and "¤" alone is
  // hashed, as in serializeWithChecksum.
  std::string forChecksum(head);
  forChecksum.append(kSeparator);

  std::optional<std::string_view> stored;
  forEachPiece(plaintext, [&](std::string_view piece) {
    const std::size_t bar = piece.find('|');
    if (bar == std::string_view::npos || piece.find('|', bar + 1) != std::string_view::npos) {
      return;  // PrestaShop keeps only pieces that split into exactly two
    }
    if (piece.substr(0, bar) == kChecksumKey)
      stored = piece.substr(bar + 1);
  });
  if (!stored)
    return false;
  const std::string expected = payloadChecksum(cookieIV, sha256, forChecksum);
  // An empty expected value means the digest failed; without this test an entry "checksum|" would
  // then match it.
  return !expected.empty() && *stored == expected;
}

}  // namespace tessary::cookie

#pragma once

// The text inside the cookie envelope: entries "key|value" joined by "¤" (C2 A4), and the
// checksum PrestaShop keeps in its last entry. Pure functions on plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary::cookie {

/// The entry separator: "¤" in UTF-8.
inline constexpr std::string_view kSeparator = "\xC2\xA4";
/// The key PrestaShop keeps its payload checksum under.
inline constexpr std::string_view kChecksumKey = "checksum";

struct ParsedPayload {
  std::unordered_map<std::string, std::string> Values;
  std::vector<std::string> OrderedKeys;  ///< every occurrence, in payload order
};

/// Splits a payload into entries. Empty pieces and pieces without "|" are skipped; the key ends at
/// the first "|"; a later entry with the same key replaces the value but each occurrence is
/// listed. Never fails.
[[nodiscard]] ParsedPayload parsePlaintext(std::string_view input);

/// Writes the keys of `orderedKeys` present in `values` (repeats kept), then the other keys of
/// `values` in byte order, as "key|value" joined by "¤". An empty map gives "".
[[nodiscard]] std::string serializeValues(
    const std::unordered_map<std::string, std::string>& values,
    const std::vector<std::string>& orderedKeys);

/// An entry value as an id: absent unless it is one or more ASCII digits fitting in int64.
[[nodiscard]] std::optional<std::int64_t> int64Ptr(std::string_view value);

/// Compares dotted version texts part by part as integers; a missing part counts as 0 and a part
/// that is not all digits as its leading digits (or 0). Returns <0, 0 or >0.
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

/// True when the PrestaShop `version` checksums its cookie with SHA-256 (1.7.7.0 and later);
/// earlier versions use CRC-32.
[[nodiscard]] bool usesSHA256Checksum(std::string_view version);

/// PrestaShop's checksum of `text` salted with the cookie IV: lowercase hex SHA-256 of
/// `cookieIV` + `text`, or the CRC-32 (IEEE) of the same as an unsigned decimal number.
[[nodiscard]] std::string payloadChecksum(std::string_view cookieIV,
                                          bool sha256,
                                          std::string_view text);

/// Serialises the entries of `values` other than "checksum" (as `serializeValues`) and appends
/// the checksum entry PrestaShop verifies on read: T + "¤checksum|" + H(iv + T + "¤"), or
/// "checksum|" + H(iv + "¤") when there is no other entry.
[[nodiscard]] std::string serializeWithChecksum(
    const std::unordered_map<std::string, std::string>& values,
    const std::vector<std::string>& orderedKeys,
    std::string_view cookieIV,
    bool sha256);

/// Whether PrestaShop would accept `plaintext` on read: it drops the last "¤" piece, checksums the
/// rest plus "¤", and compares that with the value of the last "checksum|value" entry that has
/// exactly one "|". Compared as exact text (PrestaShop writes the canonical form).
[[nodiscard]] bool ChecksumAccepted(std::string_view plaintext,
                                    std::string_view cookieIV,
                                    bool sha256);

}  // namespace tessary::cookie

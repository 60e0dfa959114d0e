#pragma once

// Content types of the files under "/dist": by extension, else sniffed from the first bytes.

#include <cstddef>
#include <string_view>

namespace tessary::files {

/// How many leading bytes `SniffContentType` looks at.
inline constexpr std::size_t kSniffLength = 512;

/// The type for a file name's extension (case-insensitive), or "" when the extension is not
/// one of the common web types.
[[nodiscard]] std::string_view ContentTypeByExtension(std::string_view file_name);

/// The type that the first bytes of a file show: HTML, XML, PDF, PostScript, the common image,
/// font, audio/video and archive signatures, text with a byte-order mark, plain text when no
/// binary byte occurs, else "application/octet-stream". Empty data is plain text.
[[nodiscard]] std::string_view SniffContentType(std::string_view head);

}  // namespace tessary::files

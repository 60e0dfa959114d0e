#pragma once

// Turning the escaped rest of a "/dist" request path into a name inside the asset folder.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tessary::files {

/// Percent-decodes a URL path ("+" stays "+"; "%2F" becomes "/"). A "%" not followed by two hex
/// digits fails with `invalid URL escape "%.."`.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view escaped);

/// Resolves ".", ".." and repeated "/" of a relative name lexically and gives the name inside
/// the folder ("" for the folder itself, no leading or trailing "/"). Absent when the name
/// would leave the folder (a ".." above it) or holds a NUL byte, which no file name can.
[[nodiscard]] std::optional<std::string> CleanInside(std::string_view name);

}  // namespace tessary::files

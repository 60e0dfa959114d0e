#pragma once

// What `tessary --version` prints: the release and the commit this binary was built from.

#include <string_view>

namespace tessary::app {

/// The release, project(VERSION) of the top CMakeLists.txt ("0.1.0").
[[nodiscard]] std::string_view Version();

/// The commit of the checkout the binary was built from: 12 hex digits (more when that is
/// ambiguous), followed by "-dirty" when tracked files had changes; "unknown" when the sources
/// were not a git checkout or git was missing.
[[nodiscard]] std::string_view Commit();

}  // namespace tessary::app

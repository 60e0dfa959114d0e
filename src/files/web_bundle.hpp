#pragma once

// The front-end bundle (web/dist, with its manifest.json) as it was when the program was built:
// cmake/embed_files.cmake turns the folder into a generated source at build time, again whenever
// a file there changes, so the program serves its pages from any working directory.

#include <span>

#include "files/static_files.hpp"

namespace tessary::files {

/// Every file of web/dist, sorted by name. The table lives as long as the program.
[[nodiscard]] std::span<const EmbeddedFile> WebBundle();

}  // namespace tessary::files

#pragma once

// The front-end bundle that the pages link and the "/dist" route serves.

#include <span>

#include "common/error.hpp"
#include "config/config.hpp"
#include "files/static_files.hpp"
#include "http/context.hpp"
#include "render/manifest.hpp"

namespace tessary::app {

/// The manifest the pages' stylesheet and script links come from, and the "/dist" handler.
struct Assets {
  assets::Manifest manifest;
  http::Handler files;
};

/// The files of the operator's folder when ASSET_DIR is set, else `bundle` (the one built into
/// the binary); the manifest from ASSET_MANIFEST_PATH when it is set (the settings default it to
/// ASSET_DIR's manifest.json), else `bundle`'s "manifest.json". A manifest file that cannot be
/// read, or a bundle without one, gives the default manifest. Errors: "load asset manifest: ...".
[[nodiscard]] Result<Assets> LoadAssets(const config::Config& cfg,
                                        std::span<const files::EmbeddedFile> bundle);

}  // namespace tessary::app

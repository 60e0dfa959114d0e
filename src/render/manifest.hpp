#pragma once

// The asset manifest: logical asset names ("app.css", "app.js") to the public paths under /dist.

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace tessary::assets {

/// Read-only after loading; shared by every request.
struct Manifest {
  std::unordered_map<std::string, std::string> Paths;
};

/// Reads the manifest file. An unreadable file gives the default manifest and no error; a file
/// that is not a JSON object of strings (or null) is an error.
[[nodiscard]] Result<Manifest> LoadManifest(const std::string& path);

/// A manifest's text: a JSON object of strings, or null (no entries). Anything else is an error
/// "decode manifest: ...".
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view content);

/// What a missing manifest gives: "app.css" and "app.js" under "/dist/".
[[nodiscard]] Manifest DefaultManifest();

/// The manifest's path for `name` unchanged (even when empty), else "/dist/" + name.
[[nodiscard]] std::string CSSPath(const Manifest& manifest, std::string_view name);
[[nodiscard]] std::string JSPath(const Manifest& manifest, std::string_view name);

}  // namespace tessary::assets

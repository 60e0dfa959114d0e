/*
 * Chooses the manifest and the file handler separately, the manifest by AssetManifestPath and the
 * handler by AssetDir, so setting one does not by itself change the other.
 */
#include "app/assets.hpp"

#include <algorithm>

namespace tessary::app {

Result<Assets> LoadAssets(const config::Config& cfg, std::span<const files::EmbeddedFile> bundle) {
  Result<assets::Manifest> manifest = assets::DefaultManifest();
  if (!cfg.AssetManifestPath.empty()) {
    manifest = assets::LoadManifest(cfg.AssetManifestPath);
  } else if (const auto it = std::ranges::find(bundle, "manifest.json", &files::EmbeddedFile::name);
             it != bundle.end()) {
    manifest = assets::ParseManifest(it->data);
  }
  // Each branch overwrites the same result, so this one check covers whichever source was used.
  if (!manifest)
    return Fail(manifest.error().Wrap("load asset manifest"));
  return Assets{
      .manifest = std::move(*manifest),
      .files =
          cfg.AssetDir.empty() ? files::EmbeddedFiles(bundle) : files::StaticFiles(cfg.AssetDir),
  };
}

}  // namespace tessary::app

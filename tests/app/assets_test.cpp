// Which bundle the server links and serves: the one built in, or the operator's folder and
// manifest, and the failures of a manifest that does not decode.

#include "app/assets.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "files/fake_http.hpp"

namespace tessary::app {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary directory that plays the operator's asset folder: a usable
// manifest, one whose value is a number instead of a string, and a stylesheet. The table test
// below passes these paths, or empty ones, to LoadAssets together with an embedded bundle, then
// checks the error text, the linked paths and the bodies served through the returned handler.
class LoadAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessary-assets-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so the pattern must be
    // a mutable string and dir_ can be taken from it only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // test reads the file.
    std::ofstream(dir_ / "manifest.json")
        << R"({"app.css": "/dist/own.css", "app.js": "/dist/own.js"})";
    std::ofstream(dir_ / "broken.json") << R"({"app.css": 1})";
    std::ofstream(dir_ / "own.css") << "own{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// The body of GET /dist/<name>, or nothing when the handler fails.
std::optional<std::string> serve(const http::Handler& files, const std::string& name) {
  fakes::FakeContext ctx("GET", "/dist/" + name);
  // A failed handler gives nullopt rather than an empty body, so a missing file can't be mistaken
  // for an empty one.
  if (!fakes::RunHandler(files, ctx).has_value())
    return std::nullopt;
  return ctx.response.body;
}

TEST_F(LoadAssetsTest, PicksTheBundleAndItsManifest) {
  // Only app.css is listed here, so the script path must fall back to /dist/app.js.
  const files::EmbeddedFile withManifest[] = {
      {"manifest.json", R"({"app.css": "/dist/app.0123456789ab.css"})", 1},
      {"app.0123456789ab.css", "built{}", 1},
  };
  const files::EmbeddedFile withoutManifest[] = {{"app.css", "plain{}", 1}};
  // Valid JSON of the wrong shape: an array gets past the parser and fails on the object check.
  const files::EmbeddedFile brokenManifest[] = {{"manifest.json", "[1]", 1}};
  struct Case {
    std::string name;
    std::string dir, manifest;  // ASSET_DIR and ASSET_MANIFEST_PATH as loaded
    std::span<const files::EmbeddedFile> bundle;
    std::string error;  // empty: loads
    std::string css, js;
    std::string file, body;  // a file /dist serves, and its body
  };
  const std::string own = dir_.string();
  const Case cases[] = {
      {"built in",
       "",
       "",
       withManifest,
       "",
       "/dist/app.0123456789ab.css",
       "/dist/app.js",
       "app.0123456789ab.css",
       "built{}"},
      {"built in without a manifest",
       "",
       "",
       withoutManifest,
       "",
       "/dist/app.css",
       "/dist/app.js",
       "app.css",
       "plain{}"},
      {"built-in manifest broken",
       "",
       "",
       brokenManifest,
       "load asset manifest: decode manifest: the document is not a JSON object"},
      {"folder",
       own,
       own + "/manifest.json",
       withManifest,
       "",
       "/dist/own.css",
       "/dist/own.js",
       "own.css",
       "own{}"},
      {"folder without its manifest",
       own,
       own + "/missing.json",
       withManifest,
       "",
       "/dist/app.css",
       "/dist/app.js",
       "own.css",
       "own{}"},
      {"manifest file only",
       "",
       own + "/manifest.json",
       withManifest,
       "",
       "/dist/own.css",
       "/dist/own.js",
       "app.0123456789ab.css",
       "built{}"},
      {"manifest file broken",
       "",
       own + "/broken.json",
       withManifest,
       "load asset manifest: decode manifest: the value of \"app.css\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.AssetDir = c.dir;
    cfg.AssetManifestPath = c.manifest;
    const auto loaded = LoadAssets(cfg, c.bundle);
    // Rows that expect an error leave the later fields empty, so the loop must move on before
    // reading them.
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(assets::CSSPath(loaded->manifest, "app.css"), c.css);
    EXPECT_EQ(assets::JSPath(loaded->manifest, "app.js"), c.js);
    // Manifest and files are chosen separately: "manifest file only" links /dist/own.css but still
    // serves the built-in stylesheet.
    EXPECT_EQ(serve(loaded->files, c.file), c.body);
    // The folder replaces the bundle, and the bundle never shows the folder.
    const std::string other = c.dir.empty() ? "own.css" : "app.0123456789ab.css";
    EXPECT_EQ(serve(loaded->files, other), std::nullopt);
  }
}

}  // namespace
}  // namespace tessary::app

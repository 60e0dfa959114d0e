// The asset manifest: unreadable files give the defaults, undecodable ones an error, and the
// page links what the manifest names.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "render/dom.hpp"
#include "render/manifest.hpp"
#include "render/pages.hpp"

namespace tessary::assets {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own: SetUp creates it, write fills it and TearDown deletes it
// with its contents, so no manifest left by one test can be read by another.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // dir_ is set only after that succeeded, so it never holds the raw pattern.
    std::string pattern = (fs::temp_directory_path() / "tessary-manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Every call uses the same file name, so a later call replaces the earlier content. The
  // temporary stream closes at the end of its statement, which puts the content on disk before the
  // path is returned.
  std::string write(const std::string& content) {
    const auto p = dir_ / "manifest.json";
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ManifestTest, Rules) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    // Compared only when ok is true; failing cases leave both empty.
    std::string css, js;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true, "/dist/app.css", "/dist/app.js"},
      {"null document", "null", true, "/dist/app.css", "/dist/app.js"},
      {"empty object", "{}", true, "/dist/app.css", "/dist/app.js"},
      {"only app.js", R"({"app.js": "/dist/app.123.js"})", true, "/dist/app.css",
       "/dist/app.123.js"},
      {"both and others",
       R"({"app.css": "/dist/a.css", "app.js": "/dist/a.js", "logo.svg": "/dist/l.svg"})", true,
       "/dist/a.css", "/dist/a.js"},
      {"empty value kept", R"({"app.css": ""})", true, "", "/dist/app.js"},
      {"number value", R"({"app.css": 12})", false, "", ""},
      {"null value", R"({"app.css": null})", false, "", ""},
      {"array", R"(["/dist/app.css"])", false, "", ""},
      {"string document", R"("x")", false, "", ""},
      {"invalid JSON", R"({"app.css": )", false, "", ""},
      {"empty file", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one folder, so manifest.json may remain from an earlier case; the "no file" case
    // therefore asks for a name that write never creates.
    const std::string path =
        c.content ? write(*c.content) : (dir_ / "missing.json").string();
    const auto m = LoadManifest(path);
    // Has to be fatal: the lines below read either the error or the value, and each exists only in
    // its own outcome.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(m.error().Message().starts_with("decode manifest: ")) << m.error().Message();
      continue;
    }
    // Each path falls back by itself. With only app.js in the file, the stylesheet stays
    // /dist/app.css while the script becomes /dist/app.123.js.
    EXPECT_EQ(CSSPath(*m, "app.css"), c.css);
    EXPECT_EQ(JSPath(*m, "app.js"), c.js);
  }
}

TEST_F(ManifestTest, UnreadableFilesGiveTheDefaults) {
  // A folder where the file should be.
  auto m = LoadManifest(dir_.string());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(CSSPath(*m, "app.css"), "/dist/app.css");
  // No permission (root reads anything, so only checked for other users).
  if (::geteuid() != 0) {
    // The number would be a decode error if the file were read, as in the "number value" case of
    // Rules, so getting the defaults proves that the content was never reached.
    const auto p = write("{\"app.css\": 1}");
    ::chmod(p.c_str(), 0);
    m = LoadManifest(p);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(JSPath(*m, "app.js"), "/dist/app.js");
  }
}

TEST_F(ManifestTest, PageLinksThePathsSanitisingOnlyTheStylesheet) {
  const auto m = LoadManifest(write(
      R"j({"app.css": "javascript:alert('css')", "app.js": "javascript:alert('js')"})j"));
  ASSERT_TRUE(m.has_value());
  const auto engine = render::New(*m, rendertest::TestSite());
  const auto r = rendertest::Render(engine, rendertest::Product());
  ASSERT_TRUE(r.result);
  const auto doc = testdom::Parse(r.body);
  // One throws unless exactly one element matches, so this also fails on a second link in the
  // page.
  const auto& link = doc->One([](const auto& n) { return n.tag == "link"; }, "link");
  EXPECT_EQ(link.Attr("rel"), "stylesheet");
  EXPECT_EQ(link.Attr("href"), render::kInertURL);
  const auto& script = doc->OneTag("script");
  // Parse has already decoded the entities, so plain quotes are expected here; the raw body is
  // searched below for the escaped form.
  EXPECT_EQ(script.Attr("src"), "javascript:alert('js')");
  EXPECT_EQ(script.Attr("type"), "module");
  EXPECT_TRUE(script.IsBare("defer"));
  EXPECT_TRUE(script.children.empty());
  // Escaped in the markup itself.
  EXPECT_NE(r.body.find("src=\"javascript:alert(&#39;js&#39;)\""), std::string::npos);
}

}  // namespace
}  // namespace tessary::assets

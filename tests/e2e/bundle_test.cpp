// The stylesheet and script of the pages, wherever the binary runs: copied alone into an empty
// folder and started there, it links the bundle built into it and serves every file of it, with
// the validators and cache lifetime a folder's files get. An operator's own folder (ASSET_DIR)
// replaces that bundle.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "demo/shop_data.hpp"
#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "e2e/journey_html.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh empty folder, removed with everything in it.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tessary-bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() { fs::remove_all(path); }
};

// What a product page links: its stylesheet's and its script's paths.
struct Links {
  std::string css, js;
};

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = e2e::BaseEnv("bundle");
    // The demo shop, for a product page to show.
    const auto shop = testsupport::CreateDatabase("bundle_shop");
    testsupport::ExecSQL(shop, demo::SQL(catalog_));
    env_["PRESTASHOP_DB_DSN"] = shop.unix_dsn;
    env_["PRESTASHOP_VERSION"] = "8.2.1";
  }

  std::unique_ptr<e2e::ServerProcess> start(const std::map<std::string, std::string>& env,
                                            const fs::path& workdir,
                                            const std::string& binary = {}) {
    auto server = e2e::ServerProcess::Start({env, workdir.string(), binary});
    EXPECT_TRUE(server->Running());
    return server;
  }

  static void stop(std::unique_ptr<e2e::ServerProcess>& server) {
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15s), 0);
    server.reset();
  }

  static e2e::HttpResponse get(const e2e::ServerProcess& server,
                               const std::string& target,
                               const std::string& headers = {}) {
    return e2e::Fetch(server.Port(),
                      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }

  // The product page's stylesheet and script links.
  Links productLinks(const e2e::ServerProcess& server) {
    const auto page = get(server, demo::ProductPath(catalog_, catalog_.products.front(), "en"));
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 500);
    const auto doc = e2e::html::Parse(page.body);
    Links links;
    for (const auto* link : doc->All("link")) {
      if (link->Attr("rel") == "stylesheet")
        links.css = link->Attr("href");
    }
    if (const auto* script = doc->First("script"))
      links.js = script->Attr("src");
    return links;
  }

  const demo::Catalog catalog_ = demo::Build();
  std::map<std::string, std::string> env_;
};

TEST_F(Bundle, TheBinaryAloneInAnEmptyFolderServesItsStylesheetAndScript) {
  const fs::path dist = fs::path(TESSARY_SOURCE_DIR) / "web" / "dist";
  const auto manifest = boost::json::parse(readFile(dist / "manifest.json")).as_object();
  const std::string css(manifest.at("app.css").as_string());
  const std::string js(manifest.at("app.js").as_string());

  ScratchDir dir;
  const fs::path binary = dir.path / "tessary";
  fs::copy_file(fs::path(TESSARY_BINARY_DIR) / "src" / "app" / "tessary", binary);
  ASSERT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path), {}),
            std::vector<fs::path>{binary});
  auto server = start(env_, dir.path, binary.string());

  const Links links = productLinks(*server);
  EXPECT_EQ(links.css, css);
  EXPECT_EQ(links.js, js);

  struct Case {
    std::string path;
    std::string type;
    bool hashed;  // a content-hashed name, cached for a year
  };
  const Case cases[] = {
      {css, "text/css; charset=utf-8", true},
      {js, "text/javascript; charset=utf-8", true},
      {"/dist/manifest.json", "application/json", false},
  };
  std::map<std::string, std::pair<std::string, std::string>> validators;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = get(*server, c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_TRUE(r.body == readFile(dist / c.path.substr(std::string("/dist/").size())))
        << "the body differs from the file in web/dist";
    EXPECT_EQ(r.Header("Cache-Control"), c.hashed ? "public, max-age=31536000, immutable" : "");
    const std::string etag = r.Header("ETag");
    const std::string modified = r.Header("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    validators[c.path] = {etag, modified};

    // A browser's revalidation by either validator, and a range.
    EXPECT_EQ(get(*server, c.path, "If-None-Match: " + etag + "\r\n").status, 304);
    EXPECT_EQ(get(*server, c.path, "If-Modified-Since: " + modified + "\r\n").status, 304);
    const auto part = get(*server, c.path, "Range: bytes=0-3\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, r.body.substr(0, 4));
  }
  EXPECT_EQ(get(*server, "/dist/app.css").status, 404);

  // The same binary started again answers with the same validators: caches stay valid.
  stop(server);
  server = start(env_, dir.path, binary.string());
  for (const auto& [path, seen] : validators) {
    const auto r = get(*server, path);
    EXPECT_EQ(r.Header("ETag"), seen.first) << path;
    EXPECT_EQ(r.Header("Last-Modified"), seen.second) << path;
  }
  stop(server);
}

TEST_F(Bundle, AnOperatorsFolderReplacesTheBuiltInBundle) {
  ScratchDir dir;
  fs::create_directories(dir.path / "assets");
  std::ofstream(dir.path / "assets" / "manifest.json")
      << R"({"app.css": "/dist/site.0123456789ab.css", "app.js": "/dist/site.0123456789ab.js"})";
  std::ofstream(dir.path / "assets" / "other.json")
      << R"({"app.css": "/dist/other.css", "app.js": "/dist/other.js"})";
  std::ofstream(dir.path / "assets" / "site.0123456789ab.css") << "body{color:teal}";
  std::ofstream(dir.path / "assets" / "site.0123456789ab.js") << "export{}";

  const std::string builtInCSS(
      boost::json::parse(readFile(fs::path(TESSARY_SOURCE_DIR) / "web/dist/manifest.json"))
          .at("app.css")
          .as_string());
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    Links links;
    // Status of the folder's stylesheet and of the built-in one.
    int own = 0, builtIn = 0;
  };
  const Case cases[] = {
      // ASSET_DIR relative to the working folder, its manifest.json by default.
      {"folder",
       {{"ASSET_DIR", "assets"}},
       {"/dist/site.0123456789ab.css", "/dist/site.0123456789ab.js"},
       200,
       404},
      {"folder and another manifest",
       {{"ASSET_DIR", (dir.path / "assets").string()},
        {"ASSET_MANIFEST_PATH", (dir.path / "assets" / "other.json").string()}},
       {"/dist/other.css", "/dist/other.js"},
       200,
       404},
      // Only the manifest moved: the files stay the built-in ones.
      {"manifest only",
       {{"ASSET_MANIFEST_PATH", "assets/manifest.json"}},
       {"/dist/site.0123456789ab.css", "/dist/site.0123456789ab.js"},
       404,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = env_;
    for (const auto& [key, value] : c.settings)
      env[key] = value;
    auto server = start(env, dir.path);
    const Links links = productLinks(*server);
    EXPECT_EQ(links.css, c.links.css);
    EXPECT_EQ(links.js, c.links.js);
    const auto own = get(*server, "/dist/site.0123456789ab.css");
    EXPECT_EQ(own.status, c.own);
    if (c.own == 200) {
      EXPECT_EQ(own.body, "body{color:teal}");
      EXPECT_EQ(own.Header("Cache-Control"), "public, max-age=31536000, immutable");
    }
    EXPECT_EQ(get(*server, builtInCSS).status, c.builtIn);
    stop(server);
  }
}

}  // namespace
}  // namespace tessary

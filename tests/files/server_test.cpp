// The /dist handler behind the real router, error handler and HTTP server, over loopback.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "files/static_files.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "log/logger.hpp"
#include "middleware/http.hpp"

namespace tessary::files {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, router and server. The server is declared last and so is
// destroyed first, before the router whose handler it runs.
class StaticFilesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string that is read
    // back afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessary-files-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "app.css") << "body{color:red}";
    std::ofstream(root_ / "range.txt") << "abcdefghijklmnopqrstuvwxyz";
    big_.resize(3 * 1024 * 1024 + 7);
    // The values run 0, 131, 11, ... and repeat every 251 bytes. That period does not divide a
    // power-of-two block size, so swapped or shifted blocks would show up in the comparison.
    for (std::size_t i = 0; i < big_.size(); ++i)
      big_[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(root_ / "big.bin", std::ios::binary) << big_;
    // Pins the file's time to the second that the If-Modified-Since test sends. It has to follow
    // the write, which would otherwise set a newer time.
    const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes((root_ / "range.txt").c_str(), times), 0);

    router_.AddPrefix("GET", "/dist", StaticFiles(root_));
    router_.SetErrorHandler(middleware::HTTPErrorHandler(logger_));
    server_ = std::make_unique<testhttp::TestServer>(router_.Handler());
  }
  void TearDown() override {
    // The server goes first so that it is not serving from a folder that is being deleted.
    server_.reset();
    fs::remove_all(root_);
  }

  // extra_headers must end each of its lines with \r\n, since the next \r\n added here is the
  // blank line that closes the request head.
  e2e::HttpResponse get(std::string_view target, std::string_view extra_headers = "") {
    return e2e::Fetch(server_->Port(),
                      "GET " + std::string(target) + " HTTP/1.1\r\nHost: shop.test\r\n" +
                          std::string(extra_headers) + "\r\n");
  }

  fs::path root_;
  std::string big_;
  log::Logger logger_{[](std::string_view) {}};
  http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(StaticFilesServerTest, Answers) {
  const auto file = get("/dist/app.css");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "body{color:red}");
  EXPECT_EQ(file.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(file.Header("Content-Length"), "15");

  const auto folder = get("/dist");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.Header("Location"), "/dist/");

  // "/distributors" shares the letters of the prefix but is not under it. app.css does exist in
  // the served folder, so a 404 for "/dist/../app.css" shows that the ".." is refused and not just
  // dropped.
  for (const auto target : {"/dist/missing.js", "/distributors", "/dist/../app.css"}) {
    const auto missing = get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "{\"error\":\"Not Found\"}\n") << target;
    EXPECT_EQ(missing.Header("Content-Type"), "application/json") << target;
  }
}

TEST_F(StaticFilesServerTest, ConditionalAndRanges) {
  const auto not_modified =
      get("/dist/range.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");

  const auto part = get("/dist/range.txt", "Range: bytes=-3\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xyz");
  // The last 3 of 26 bytes start at 26 - 3 = 23, and the end position is inclusive.
  EXPECT_EQ(part.Header("Content-Range"), "bytes 23-25/26");

  // The error answer keeps the Content-Range that tells the client the size.
  const auto beyond = get("/dist/range.txt", "Range: bytes=26-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */26");
  EXPECT_EQ(beyond.body, "{\"error\":\"Requested Range Not Satisfiable\"}\n");

  const auto parts = get("/dist/range.txt", "Range: bytes=0-1,4-5\r\n");
  EXPECT_EQ(parts.status, 206);
  const std::string type = parts.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is chosen by the server, so the expected body is built from the one in the
  // header.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts.body,
            "--" + boundary +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/26\r\n\r\n"
                "ab\r\n--" +
                boundary +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 4-5/26\r\n\r\n"
                "ef\r\n--" +
                boundary + "--\r\n");
}

TEST_F(StaticFilesServerTest, LargeFile) {
  const auto whole = get("/dist/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(big_.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(whole.body == big_) << "body of " << whole.body.size() << " bytes differs";
}

}  // namespace
}  // namespace tessary::files

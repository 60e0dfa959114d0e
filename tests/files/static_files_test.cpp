/*
 * Runs the handlers made by StaticFiles (over a folder) and EmbeddedFiles (over a table in memory)
 * on fake requests below /dist and compares status, header fields and body. SetUp builds a new
 * scratch folder for each fixture test, reload() makes the handler for the source under test, and
 * get() sends one request through it. A test shared by both sources calls reload() after changing
 * a file, because the embedded table is a copy of the files at that moment. Files get one fixed
 * modification time, so the expected dates can be literals.
 */
#include "files/static_files.hpp"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "fake_http.hpp"

namespace tessary::files {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::field;
using fakes::FakeContext;
using fakes::RunHandler;

// Seconds since the Unix epoch. This number and the text below name the same instant and must
// change together; the dates in the conditional and If-Range cases are chosen around it.
constexpr std::int64_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
// 26 bytes, hence the "/26" and the last offset 25 in the range tests. A letter's place is its
// offset: 'a' is 0, 'k' is 10, 'u' is 20.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// The seed is fixed, so every run gets the same bytes; the cast keeps the low byte of each 32-bit
// number.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

// Where the served files come from: the folder itself, or a table of its regular files as the
// build embeds them. Both must give the same answers.
enum class Source { kFolder, kEmbedded };

// Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string sourceName(const ::testing::TestParamInfo<Source>& info) {
  return info.param == Source::kFolder ? "Folder" : "Embedded";
}

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in its
// messages.
void PrintTo(Source source, std::ostream* os) {
  *os << (source == Source::kFolder ? "folder" : "embedded table");
}

// A served folder "dist" inside a scratch folder that also holds a file outside it.
class StaticFilesTest : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessary-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    root_ = scratch_ / "dist";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "docs");
    put(scratch_ / "secret.txt", "outside");
    // Same name inside: a ".." above the folder must not quietly resolve to it either.
    put(root_ / "secret.txt", "inside");
    put(root_ / "index.html", "<!doctype html><title>root</title>");
    put(root_ / "docs/index.html", "<!doctype html><title>docs</title>");
    put(root_ / "app.css", "body{}");
    put(root_ / "app.js", "export{}");
    put(root_ / "app.3f9c2a1b7d4e.css", "body{color:red}");
    put(root_ / "sub/app.0123abcd.js", "export{}");
    // The content is no PNG and the extension is in capitals, so "image/png" can only come from a
    // lookup by extension that ignores case.
    put(root_ / "logo.PNG", "not really a png");
    put(root_ / "a b.txt", "spaced");
    // No extension, so the type has to come from the content, here with spaces before the doctype.
    put(root_ / "page", "  <!DOCTYPE html><p>sniffed</p>");
    put(root_ / "readme", "plain words\n");
    // The length is given because the literal contains NUL bytes; without it the string would end
    // at the first one, after 8 of the 16 bytes.
    put(root_ / "blob", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    put(root_ / "noise.bin", std::string("\x01\x02\x03\x00\xff", 5));
    put(root_ / "empty", "");
    put(root_ / "range.txt", std::string(kAlphabet));
    // 1,048,699 bytes: sixteen pieces of 64 KiB and a rest of 123, so the last piece is a short
    // one.
    big_ = randomBytes(1024 * 1024 + 123);
    put(root_ / "big.dat", big_);
    // A FIFO without a writer blocks whoever opens it for plain reading. reload() passes over it,
    // as it is no regular file.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_directories(root_ / "docs/index.html.d");
    fs::create_directories(root_ / "odd/index.html");  // a folder where the index should be
    // Comes last, since the embedded table is read from the files written above.
    reload();
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // A new handler over the files as they are now.
  void reload() {
    if (GetParam() == Source::kFolder) {
      handler_ = StaticFiles(root_);
      return;
    }
    // Only the table is rebuilt. `texts_` keeps its older strings, so whatever the previous
    // handler refers to stays in place until that handler is replaced.
    table_.clear();
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Folders get no entry of their own: in the table, "docs" exists only as the start of
      // "docs/index.html", and the empty "odd/index.html" leaves no trace.
      if (!entry.is_regular_file())
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The reference stays valid through the second emplace_back below, because a deque does not
      // move its elements when it grows at the end. A vector could move them.
      std::string& name = texts_.emplace_back(entry.path().lexically_relative(root_).string());
      std::string& data =
          texts_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Whole seconds are enough: put() stamps files with zero microseconds.
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      table_.push_back({name, data, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    handler_ = EmbeddedFiles(table_);
  }

  static void put(const fs::path& p, const std::string& content) {
    // The temporary stream is closed at the end of this statement, before the time is set. Were it
    // still open, a late flush would replace the stamp with the current time.
    std::ofstream(p, std::ios::binary) << content;
    // Access time first, then modification time.
    const timeval times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }

  Result<void> get(FakeContext& ctx) { return RunHandler(handler_, ctx); }

  // The ETag the handler gives range.txt.
  std::string etagOf(const std::string& target) {
    FakeContext ctx("GET", target);
    EXPECT_TRUE(get(ctx).has_value());
    return ctx.response.Get(field::etag);
  }

  // `root_` is the served folder inside `scratch_`; TearDown removes `scratch_` and with it
  // everything a test made.
  fs::path scratch_, root_;
  // What big.dat held when SetUp wrote it, for comparing whole bodies and slices.
  std::string big_;
  std::deque<std::string> texts_;  // the embedded names and contents; elements never move
  std::vector<EmbeddedFile> table_;
  http::Handler handler_;
};

// Each TEST_P of this suite runs twice, for example as Lookup/Folder and Lookup/Embedded, with its
// own SetUp each time.
INSTANTIATE_TEST_SUITE_P(Sources,
                         StaticFilesTest,
                         ::testing::Values(Source::kFolder, Source::kEmbedded),
                         sourceName);

// What only a folder does: its files can change while they are served, and its path can be
// relative.
class StaticFolderTest : public StaticFilesTest {};
// Instantiated separately because a parameter list belongs to one suite. The derived class takes
// over the fixture's helpers but not the tests written for its base.
INSTANTIATE_TEST_SUITE_P(Sources, StaticFolderTest, ::testing::Values(Source::kFolder), sourceName);

TEST_P(StaticFilesTest, Lookup) {
  struct Case {
    std::string target;
    unsigned status;  // 404 means the handler returned HTTP error 404
    std::string body;
    // Left out in most rows. Get() gives "" for an absent field, so those rows also check that no
    // Location is sent.
    std::string location = {};
  };
  // The path is decoded first and then cleaned: "/dist/docs%2f..%2fsub" becomes docs/../sub, that
  // is the folder "sub", and as it lacks the final slash it is redirected. The Location keeps the
  // spelling of the request and only gains the slash, which goes before a query: "/dist?v=2" leads
  // to "/dist/?v=2".
  const Case cases[] = {
      {"/dist/app.css", 200, "body{}"},
      {"/dist/./app.css", 200, "body{}"},
      {"/dist/sub/../app.css", 200, "body{}"},
      {"/dist//app.css", 200, "body{}"},
      {"/dist/%2fapp.css", 200, "body{}"},
      {"/dist/app%2ecss", 200, "body{}"},
      {"/dist/a%20b.txt", 200, "spaced"},
      {"/dist/app.css/", 200, "body{}"},
      {"/dist/", 200, "<!doctype html><title>root</title>"},
      {"/dist/docs/", 200, "<!doctype html><title>docs</title>"},
      {"/dist/docs/index.html", 200, "<!doctype html><title>docs</title>"},
      {"/dist", 301, "", "/dist/"},
      {"/dist?v=2", 301, "", "/dist/?v=2"},
      {"/dist/docs", 301, "", "/dist/docs/"},
      {"/dist/docs%2f..%2fsub", 301, "", "/dist/docs%2f..%2fsub/"},
      {"/dist/sub/", 404, ""},  // a folder without index.html
      {"/dist/odd/", 404, ""},  // its index.html is a folder
      {"/dist/missing.js", 404, ""},
      {"/distributors", 404, ""},
      {"/dist/fifo", 404, ""},  // neither file nor folder; must not block on open
      // Names that would leave the folder.
      {"/dist/../secret.txt", 404, ""},
      {"/dist/%2e%2e/secret.txt", 404, ""},
      {"/dist/%2E%2E%2Fsecret.txt", 404, ""},
      {"/dist/..%2fsecret.txt", 404, ""},
      {"/dist//../secret.txt", 404, ""},
      {"/dist/sub/../../secret.txt", 404, ""},
      {"/dist/sub/..%2f..%2fsecret.txt", 404, ""},
      {"/dist/..", 404, ""},
      {"/dist/app.css%00.png", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeContext ctx("GET", c.target);
    const auto result = get(ctx);
    // A miss comes back as an error value and not as a written response. Nothing may be committed
    // or left in the header by then, so that the caller can still send an answer of its own.
    if (c.status == 404) {
      ASSERT_FALSE(result.has_value());
      ASSERT_TRUE(result.error().IsHTTP());
      EXPECT_EQ(result.error().HTTPStatus(), 404);
      EXPECT_EQ(result.error().HTTPMessage(), "Not Found");
      EXPECT_FALSE(ctx.response.Committed());
      EXPECT_FALSE(ctx.response.Has(field::content_type));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(ctx.response.Status(), c.status);
    EXPECT_EQ(ctx.response.body, c.body);
    EXPECT_EQ(ctx.response.Get(field::location), c.location);
    EXPECT_TRUE(ctx.response.Finished());
  }
}

// A malformed escape is an error without an HTTP status, unlike a missing file. The message quotes
// from the '%' on, at most three characters: "%zz", but "%4" or "%" where the target ends early.
TEST_P(StaticFilesTest, BadEscapeIsAPlainError) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dist/%zz", "failed to unescape path variable: invalid URL escape \"%zz\""},
      {"/dist/app.css%4", "failed to unescape path variable: invalid URL escape \"%4\""},
      {"/dist/%", "failed to unescape path variable: invalid URL escape \"%\""},
  };
  for (const auto& [target, message] : cases) {
    FakeContext ctx("GET", target);
    const auto result = get(ctx);
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_EQ(result.error().Message(), message);
    EXPECT_EQ(result.error().FindHTTP(), nullptr) << target;
  }
}

// The extension decides where it is known. "page", "readme", "blob" and "empty" have none, so
// their content does, and an empty file counts as text.
TEST_P(StaticFilesTest, ContentTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dist/app.css", "text/css; charset=utf-8"},
      {"/dist/app.js", "text/javascript; charset=utf-8"},
      {"/dist/logo.PNG", "image/png"},  // the extension wins over the content
      {"/dist/", "text/html; charset=utf-8"},
      {"/dist/page", "text/html; charset=utf-8"},
      {"/dist/readme", "text/plain; charset=utf-8"},
      {"/dist/blob", "image/png"},
      {"/dist/noise.bin", "application/octet-stream"},
      {"/dist/empty", "text/plain; charset=utf-8"},
  };
  for (const auto& [target, type] : cases) {
    FakeContext ctx("GET", target);
    ASSERT_TRUE(get(ctx).has_value()) << target;
    EXPECT_EQ(ctx.response.Get(field::content_type), type) << target;
    // Compared with the bytes that were captured, so for "empty" the field has to be present and
    // say "0".
    EXPECT_EQ(ctx.response.Get(field::content_length), std::to_string(ctx.response.body.size()))
        << target;
  }
}

TEST_P(StaticFilesTest, Validators) {
  FakeContext ctx("GET", "/dist/range.txt");
  ASSERT_TRUE(get(ctx).has_value());
  EXPECT_EQ(ctx.response.Get(field::last_modified), kModifiedText);
  EXPECT_EQ(ctx.response.Get(field::accept_ranges), "bytes");
  const std::string etag = ctx.response.Get(field::etag);
  // At least one character between the quotes, and no "W/" in front: the tag must be a strong one,
  // which If-Match and If-Range need.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;

  // A changed file gets another tag.
  put(root_ / "range.txt", std::string(kAlphabet) + "!");
  // put() stamped the same time again, so only the content and its length, 27 bytes for 26,
  // differ. A tag made from the time alone would fail here.
  reload();
  EXPECT_NE(etagOf("/dist/range.txt"), etag);
}

// The hash is a hexadecimal part between two dots: 12 digits in "app.3f9c2a1b7d4e.css" and 8 in
// "app.0123abcd.js" are enough, the 3 in "app.abc.css" are too few.
TEST_P(StaticFilesTest, ContentHashedNamesAreCachedForAYear) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // False means that no Cache-Control is sent at all, which Get() reports as "".
    bool immutable;
  };
  const Case cases[] = {
      {"/dist/app.3f9c2a1b7d4e.css", {}, true},
      {"/dist/sub/app.0123abcd.js", {}, true},
      {"/dist/app.css", {}, false},        // no hash
      {"/dist/manifest.json", {}, false},  // missing: a 404 carries none
      {"/dist/range.txt", {}, false},      // "range" is no hex
      {"/dist/app.3f9c2a1b7d4e.css", {{"If-None-Match", "*"}}, true},  // 304 too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The result is dropped because the row with the missing file fails with a 404; only the
    // header matters here.
    FakeContext ctx("GET", c.target, c.headers);
    (void)get(ctx);
    EXPECT_EQ(ctx.response.Get(field::cache_control),
              c.immutable ? "public, max-age=31536000, immutable" : "");
  }
  // A short hash-like part is not taken for a content hash.
  put(root_ / "app.abc.css", "x");
  // Without this the embedded table would not know the new file.
  reload();
  FakeContext ctx("GET", "/dist/app.abc.css");
  // Must succeed first: a 404 has no Cache-Control either and would make the next check pass for
  // the wrong reason.
  ASSERT_TRUE(get(ctx).has_value());
  EXPECT_FALSE(ctx.response.Has(field::cache_control));
}

TEST_P(StaticFilesTest, ConditionalRequests) {
  // Asked from the handler, as the form of the tag differs between sources and is not fixed by
  // these tests.
  const std::string etag = etagOf("/dist/range.txt");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;  // 412 means the handler returned HTTP error 412
  };
  // The file's time is 22:13:20. If-Modified-Since at that second or later gives 304, one second
  // earlier gives the file. "W/" before the right tag still matches for If-None-Match, which
  // compares weakly, but fails If-Match, which compares strongly.
  const Case cases[] = {
      {"ims equal", {{"If-Modified-Since", std::string(kModifiedText)}}, 304},
      {"ims later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"ims earlier", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"ims asctime", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"ims invalid", {{"If-Modified-Since", "yesterday"}}, 200},
      {"inm match", {{"If-None-Match", etag}}, 304},
      {"inm weak form", {{"If-None-Match", "W/" + etag}}, 304},
      {"inm in list", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"inm star", {{"If-None-Match", "*"}}, 304},
      {"inm other", {{"If-None-Match", "\"other\""}}, 200},
      // If-None-Match decides alone when both are sent.
      {"inm other with ims",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", std::string(kModifiedText)}},
       200},
      {"if-match", {{"If-Match", etag}}, 200},
      {"if-match other", {{"If-Match", "\"other\""}}, 412},
      {"if-match weak", {{"If-Match", "W/" + etag}}, 412},
      {"ius later", {{"If-Unmodified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200},
      {"ius earlier", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:00:00 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext ctx("GET", "/dist/range.txt", c.headers);
    const auto result = get(ctx);
    // Returned as an error, like the 404 in Lookup, so there is no response to inspect further.
    if (c.status == 412) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().HTTPStatus(), 412);
      EXPECT_FALSE(ctx.response.Has(field::content_type));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(ctx.response.Status(), c.status);
    if (c.status == 304) {
      // A 304 has no body and must not describe one, but it repeats both validators so that the
      // client can go on using its stored copy.
      EXPECT_TRUE(ctx.response.writes.empty());
      EXPECT_FALSE(ctx.response.Has(field::content_type));
      EXPECT_FALSE(ctx.response.Has(field::content_length));
      EXPECT_EQ(ctx.response.Get(field::etag), etag);
      EXPECT_EQ(ctx.response.Get(field::last_modified), kModifiedText);
    } else {
      EXPECT_EQ(ctx.response.body, kAlphabet);
    }
  }
}

// A Range that is malformed, in another unit or held back by If-Range is ignored, and the whole
// file is sent with 200.
TEST_P(StaticFilesTest, SingleRanges) {
  const std::string etag = etagOf("/dist/range.txt");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    // Empty where the whole file is expected; the check then demands that the field is absent.
    std::string content_range;
  };
  const std::string all(kAlphabet);
  // The end of a range is inclusive. "bytes=-3" counts from the end: 26 - 3 = 23, so offsets 23 to
  // 25, "xyz". "bytes=24-100" is cut to the last offset, 25. If-Range keeps the range only on an
  // exact match: a weak tag, a date other than the file's (even a later one) or junk gives the
  // whole file.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "abcde", "bytes 0-4/26"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "xyz", "bytes 23-25/26"},
      {"open ended", {{"Range", "bytes=20-"}}, 206, "uvwxyz", "bytes 20-25/26"},
      {"clipped", {{"Range", "bytes=24-100"}}, 206, "yz", "bytes 24-25/26"},
      {"malformed", {{"Range", "bytes=5-2"}}, 200, all, ""},
      {"other unit", {{"Range", "lines=1-2"}}, 200, all, ""},
      {"overlapping", {{"Range", "bytes=0-25,0-25"}}, 200, all, ""},
      {"if-range etag", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "ab", "bytes 0-1/26"},
      {"if-range other etag", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, all, ""},
      {"if-range weak etag", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + etag}}, 200, all, ""},
      {"if-range date",
       {{"Range", "bytes=0-1"}, {"If-Range", std::string(kModifiedText)}},
       206,
       "ab",
       "bytes 0-1/26"},
      {"if-range other date",
       {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 15 Nov 2023 00:00:00 GMT"}},
       200,
       all,
       ""},
      {"if-range junk", {{"Range", "bytes=0-1"}, {"If-Range", "whenever"}}, 200, all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext ctx("GET", "/dist/range.txt", c.headers);
    ASSERT_TRUE(get(ctx).has_value());
    EXPECT_EQ(ctx.response.Status(), c.status);
    EXPECT_EQ(ctx.response.body, c.body);
    EXPECT_EQ(ctx.response.Get(field::content_range), c.content_range);
    // The length of the part that is sent, 5 for "bytes=0-4", not that of the file.
    EXPECT_EQ(ctx.response.Get(field::content_length), std::to_string(c.body.size()));
    EXPECT_EQ(ctx.response.Get(field::content_type), "text/plain; charset=utf-8");
  }
}

// No range here covers a byte: offset 26 is one past the end, "-0" asks for the last zero bytes,
// and both ranges of the list start beyond 25. A single range that fits would be enough for a 206,
// as MultipleRanges shows.
TEST_P(StaticFilesTest, UnsatisfiableRange) {
  for (const std::string range : {"bytes=26-", "bytes=-0", "bytes=100-200,30-"}) {
    FakeContext ctx("GET", "/dist/range.txt", {{"Range", range}});
    const auto result = get(ctx);
    ASSERT_FALSE(result.has_value()) << range;
    EXPECT_EQ(result.error().HTTPStatus(), 416) << range;
    EXPECT_EQ(result.error().HTTPMessage(), "Requested Range Not Satisfiable");
    // Set in the header although the handler returns an error, so that the caller's 416 can tell
    // the client the real length.
    EXPECT_EQ(ctx.response.Get(field::content_range), "bytes */26") << range;
    EXPECT_FALSE(ctx.response.Has(field::content_type)) << range;
    EXPECT_FALSE(ctx.response.Committed()) << range;
  }
}

// Splits a multipart/byteranges body into (part headers, part data) pairs.
std::vector<std::pair<std::string, std::string>> splitMultipart(const std::string& body,
                                                                const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  // The expected form is "--B", CRLF, part headers, an empty line, data, CRLF, then "--B" again
  // for the next part, and "--B--" with CRLF at the end.
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  // The body starts with the delimiter, with no preamble before it.
  EXPECT_EQ(pos, 0u);
  // At the top of each round `pos` is at the "--" of a delimiter.
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing delimiter";
      break;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    // If the empty line was not found, this search starts at npos and finds nothing either. The
    // data ends at the next delimiter, whatever Content-Range says, so a wrong amount of data
    // shows up in the comparison.
    const std::size_t next = body.find("\r\n" + delimiter, headers_end);
    if (headers_end == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "truncated part";
      break;
    }
    // Skips the CRLF after the delimiter (2) and the empty line after the headers (4). The CRLF
    // before the next delimiter belongs to that delimiter and is left out of the data.
    parts.emplace_back(body.substr(pos + 2, headers_end - pos - 2),
                       body.substr(headers_end + 4, next - headers_end - 4));
    // Steps over that CRLF to the "--" of the next delimiter.
    pos = next + 2;
  }
  return parts;
}

TEST_P(StaticFilesTest, MultipleRanges) {
  // "30-40" lies beyond the 26 bytes and is dropped without spoiling the others. "-2" becomes
  // 24-25. The parts keep the order of the request, so "klm" (10 to 12) comes after "yz".
  FakeContext ctx("GET", "/dist/range.txt", {{"Range", "bytes=0-1, 30-40, -2, 10-12"}});
  ASSERT_TRUE(get(ctx).has_value());
  EXPECT_EQ(ctx.response.Status(), 206u);
  // Each part carries its own Content-Range, so the response as a whole has none.
  EXPECT_FALSE(ctx.response.Has(field::content_range));
  const std::string type = ctx.response.Get(field::content_type);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  // An empty boundary would reduce the delimiter to "--", and the split below would mean nothing.
  ASSERT_FALSE(boundary.empty());
  // Has to count delimiters and part headers too, not just the 7 bytes of file data.
  EXPECT_EQ(ctx.response.Get(field::content_length), std::to_string(ctx.response.body.size()));

  const auto parts = splitMultipart(ctx.response.body, boundary);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/26", "ab"},
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 24-25/26", "yz"},
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 10-12/26", "klm"},
  };
  EXPECT_EQ(parts, want);
}

TEST_P(StaticFilesTest, LargeFileIsStreamedInPieces) {
  FakeContext ctx("GET", "/dist/big.dat");
  ASSERT_TRUE(get(ctx).has_value());
  EXPECT_EQ(ctx.response.Status(), 200u);
  EXPECT_EQ(ctx.response.Get(field::content_length), std::to_string(big_.size()));
  // A plain comparison: EXPECT_EQ would print both megabyte strings on a mismatch.
  EXPECT_TRUE(ctx.response.body == big_);
  // With pieces of at most 64 KiB, this file takes at least 17 writes.
  ASSERT_GT(ctx.response.writes.size(), 1u);
  for (const auto n : ctx.response.writes)
    EXPECT_LE(n, 64u * 1024);

  // A range across several pieces.
  FakeContext part("GET", "/dist/big.dat", {{"Range", "bytes=65000-300000"}});
  ASSERT_TRUE(get(part).has_value());
  EXPECT_EQ(part.response.Status(), 206u);
  // Both ends are included, hence the + 1: 235,001 bytes. The range starts 536 bytes before the
  // first 64 KiB mark, so it does not line up with pieces counted from the start of the file.
  EXPECT_TRUE(part.response.body == big_.substr(65000, 300000 - 65000 + 1));
}

TEST_P(StaticFilesTest, HeadSendsHeadersOnly) {
  FakeContext ctx("HEAD", "/dist/big.dat");
  ASSERT_TRUE(get(ctx).has_value());
  EXPECT_EQ(ctx.response.Status(), 200u);
  EXPECT_EQ(ctx.response.Get(field::content_length), std::to_string(big_.size()));
  EXPECT_EQ(ctx.response.Get(field::content_type), "application/octet-stream");
  // Looks at `writes` and not at `body`, which the fake leaves empty for HEAD whatever the handler
  // does.
  EXPECT_TRUE(ctx.response.writes.empty());
  EXPECT_TRUE(ctx.response.Finished());
}

// By the time the file turns out to be short, the header with the full Content-Length is
// committed, so no error status can be sent any more. The handler has to abort and return an
// error, and must not finish as if the body were complete.
TEST_P(StaticFolderTest, FileShrinkingWhileServedAbortsTheResponse) {
  FakeContext ctx("GET", "/dist/big.dat");
  const fs::path path = root_ / "big.dat";
  ctx.response.on_write = [&](std::size_t count) {
    // Cuts the file once the first piece, at most 64 KiB, is out. 100 KiB remain, so reading can
    // go on for a while before the data ends early.
    if (count == 1)
      fs::resize_file(path, 100 * 1024);
  };
  const auto result = get(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(ctx.response.Aborted());
  EXPECT_FALSE(ctx.response.Finished());
  EXPECT_LT(ctx.response.body.size(), big_.size());
}

TEST_P(StaticFolderTest, RelativeRootIsFixedAtCreation) {
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is changed only while the handler is
  // made. The request runs after it is restored; a root looked up again for each request would
  // then miss "dist".
  fs::current_path(scratch_);
  const auto handler = StaticFiles("dist/");
  fs::current_path(before);
  FakeContext ctx("GET", "/dist/app.css");
  ASSERT_TRUE(RunHandler(handler, ctx).has_value());
  EXPECT_EQ(ctx.response.body, "body{}");
}

// What only the embedded table decides: its tag follows the content and not the time, so that
// two builds of the same bytes keep the browsers' copies valid, and a file without a time gets
// no Last-Modified.
TEST(EmbeddedFiles, ValidatorsFollowTheContent) {
  struct Answer {
    unsigned status;
    std::string etag, modified;
  };
  // Builds a table of one file, sends one request through a new handler and keeps the fields to
  // compare. The table names the file "x.css", while the request asks for it below "/dist/".
  const auto answer = [](const EmbeddedFile& file,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    const EmbeddedFile table[] = {file};
    FakeContext ctx("GET", "/dist/x.css", std::move(headers));
    EXPECT_TRUE(RunHandler(EmbeddedFiles(table), ctx).has_value());
    return Answer{ctx.response.Status(),
                  ctx.response.Get(field::etag),
                  ctx.response.Get(field::last_modified)};
  };
  const Answer first = answer({"x.css", "body{}", kModified});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.modified, kModifiedText);
  ASSERT_TRUE(first.etag.size() > 2 && first.etag.front() == '"' && first.etag.back() == '"')
      << first.etag;

  // An hour later, so Last-Modified moves from 22:13:20 to 23:13:20 while the tag stays.
  const Answer later = answer({"x.css", "body{}", kModified + 3600});
  EXPECT_EQ(later.etag, first.etag);
  EXPECT_EQ(later.modified, "Tue, 14 Nov 2023 23:13:20 GMT");
  // The first variant is one byte longer, the second has the same 6 bytes of length, so a tag made
  // from the length alone would fail on the second.
  EXPECT_NE(answer({"x.css", "body{ }", kModified}).etag, first.etag);
  EXPECT_NE(answer({"x.css", "body{]", kModified}).etag, first.etag);

  // A time of 0 means "unknown" and not 1970. Taken as a date it would lie before the one sent
  // here and give a 304; instead the condition is ignored and the file is sent.
  const Answer timeless =
      answer({"x.css", "body{}", 0}, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(timeless.status, 200u);
  EXPECT_EQ(timeless.modified, "");
  EXPECT_EQ(timeless.etag, first.etag);
}

}  // namespace
}  // namespace tessary::files

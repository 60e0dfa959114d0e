/*
 * Checks how a Content-Type is chosen, from a name's extension and from a file's leading bytes.
 * Rows are compared by plain string equality, so each one fixes the charset suffix too. An empty
 * string from the extension lookup means no type is known for that name, while sniffing gives a
 * type for every row here, even for an empty head.
 */
#include "files/content_type.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::files {
namespace {

using namespace std::string_view_literals;

TEST(ContentTypeByExtension, Cases) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"app.css", "text/css; charset=utf-8"},
      {"assets/app.4f2a.js", "text/javascript; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"index.html", "text/html; charset=utf-8"},
      {"logo.SVG", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"app.js.map", "application/json"},
      {"photo.JPG", "image/jpeg"},
      {"noext", ""},
      {"archive.unknownext", ""},
      {"dir.css/file", ""},
      {".css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ContentTypeByExtension(c.name), c.want) << c.name;
}

TEST(SniffContentType, Cases) {
  struct Case {
    std::string_view head, want;
  };
  // Rows with a zero byte need the sv suffix. A plain literal ends at its first zero, so
  // "\0\0\0\0" would become the empty head and be sniffed as text/plain.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \r\n\t<HTML>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>not a tag we know", "text/plain; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"sv, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"wOF2\0\x01\0\0"sv, "font/woff2"},
      {"\0asm\x01\0\0\0"sv, "application/wasm"},
      {"\xEF\xBB\xBFtext"sv, "text/plain; charset=utf-8"},
      {"text\x01with a control byte"sv, "application/octet-stream"},
      {"\0\0\0\0"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffContentType(c.head), c.want) << testing::PrintToString(std::string(c.head));
  }
}

// The control byte sits at index kSniffLength, just past the bytes looked at. Inside them it would
// change the answer to application/octet-stream.
TEST(SniffContentType, LooksOnlyAtTheFirstBytes) {
  std::string head(kSniffLength, 'a');
  head += '\x01';
  EXPECT_EQ(SniffContentType(head), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tessary::files

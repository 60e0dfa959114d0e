/*
 * Chooses a content type in two independent ways: by looking up the extension in a table, or by
 * testing the leading bytes against a series of patterns. The sniffer goes from specific to
 * general: HTML tags, XML, RIFF kinds, fixed signatures, and last a scan for binary bytes. The
 * first hit wins, so the order of the tests is part of the result. The views returned point to
 * string literals and stay valid after the argument is gone.
 */
#include "files/content_type.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace tessary::files {
namespace {

// Keys are lower case with their dot, as ContentTypeByExtension cuts them. The array size must
// equal the number of rows: more rows do not compile, and fewer leave empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kByExtension{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".mpeg", "video/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
}};

// The sniffing standard's white space: unlike text::IsASCIISpace, no vertical tab.
bool isWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes that never occur in text (the binary-data bytes of the MIME sniffing standard).
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and 0x1B are let through, and so are 0x7F and
  // above, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML opening such as "<div" counts only when a space or ">" ends the tag name.
bool matchesHTMLTag(std::string_view data, std::string_view tag) {
  // A byte must follow the tag, so data that ends right after "<div" does not match.
  if (data.size() <= tag.size())
    return false;
  if (!text::EqualFoldASCII(data.substr(0, tag.size()), tag))
    return false;
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// The `sv` suffix keeps the zero bytes: made from a plain C string, a prefix that starts with one
// would be empty and match any data. One literal is split because the "a" after \x00 would
// otherwise be read as a further hex digit.
constexpr std::array<Signature, 17> kSignatures{{
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"BM"sv, "image/bmp"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x00"
     "asm"sv,
     "application/wasm"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"OggS\x00"sv, "application/ogg"},
}};

}  // namespace

std::string_view ContentTypeByExtension(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // Drops the folders first, so that the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  if (slash != std::string_view::npos)
    file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  // Only the last extension counts: "a.tar.gz" gives ".gz". A name such as ".css" is an extension
  // as a whole, and one that ends in a dot gives ".", which the table does not hold.
  const std::string_view ext = file_name.substr(dot);
  for (const auto& [known, type] : kByExtension) {
    if (text::EqualFoldASCII(ext, known))
      return type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  if (head.size() > kSniffLength)
    head = head.substr(0, kSniffLength);

  // Leading white space is skipped for the HTML and XML tests only; the signatures below are
  // compared with the untrimmed `head`.
  std::string_view text = head;
  while (!text.empty() && isWhitespace(text.front()))
    text.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHTMLTags{"<!DOCTYPE HTML",
                                                              "<HTML",
                                                              "<HEAD",
                                                              "<SCRIPT",
                                                              "<IFRAME",
                                                              "<H1",
                                                              "<DIV",
                                                              "<FONT",
                                                              "<TABLE",
                                                              "<A",
                                                              "<STYLE",
                                                              "<TITLE",
                                                              "<B",
                                                              "<BODY",
                                                              "<BR",
                                                              "<P",
                                                              "<!--"};
  // Prefixes such as "<B" and "<BODY" do not disturb each other: for "<body>" the byte after "<B"
  // is "o", so the search goes on to the longer tag.
  for (const auto tag : kHTMLTags) {
    if (matchesHTMLTag(text, tag))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml"))
    return "text/xml; charset=utf-8";

  // RIFF containers name their kind after the 4-byte length.
  if (head.size() >= 14 && head.starts_with("RIFF")) {
    // The 14 bytes tested above are the 8 before the kind and the 6 of "WEBPVP". A RIFF file of
    // another kind falls through to the tests below.
    const std::string_view kind = head.substr(8);
    if (kind.starts_with("WEBPVP"))
      return "image/webp";
    if (kind.starts_with("WAVE"))
      return "audio/wave";
    if (kind.starts_with("AVI "))
      return "video/avi";
  }
  // Must run before the binary scan: several of these formats hold zero bytes, as UTF-16 text
  // usually does, and would end up as octet-stream.
  for (const auto& sig : kSignatures) {
    if (head.starts_with(sig.prefix))
      return sig.type;
  }

  for (const char c : head) {
    if (isBinary(static_cast<unsigned char>(c)))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tessary::files

#pragma once

// The handler of the "/dist" prefix route: the front-end bundle, served from a folder or from a
// table of files compiled into the binary.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace tessary::files {

/// Serves the files under `root` for the GET prefix route `prefix`. The rest of the escaped
/// request path after `prefix` is percent-decoded (failure: the plain error "failed to unescape
/// path variable: ..."), loses one leading "/", is cleaned lexically and looked up inside
/// `root`. Names that would leave `root`, missing names and anything but regular files and
/// folders are HTTP 404 "Not Found"; symlinks inside `root` are followed. A folder is redirected
/// (301) to its path with "/" appended, or answered with its "index.html".
///
/// Files are answered with a type by extension or by sniffing, Last-Modified, a strong ETag made
/// from the modification time (nanoseconds) and the size, the conditional requests If-Match,
/// If-Unmodified-Since (412), If-None-Match and If-Modified-Since (304), and byte ranges (206,
/// multipart/byteranges for several; 416 with "Content-Range: bytes */SIZE"; If-Range by ETag
/// or date). A name whose last part before the extension is a content hash of at least 8 hex
/// digits ("app.3f9c2a1b.css") is cached for a year ("immutable"). Bodies are read in 64 KiB
/// pieces while they are written, so a file never sits in memory whole. A relative `root` is
/// taken against the working directory at this call.
///
/// The handler keeps no state between requests and is safe to call concurrently.
[[nodiscard]] http::Handler StaticFiles(std::filesystem::path root, std::string prefix = "/dist");

/// A file built into the program (see files/web_bundle.hpp). Its bytes live as long as the
/// program does.
struct EmbeddedFile {
  std::string_view name;      ///< its path inside the tree, "/"-separated, no leading "/"
  std::string_view data;      ///< its content
  std::int64_t modified = 0;  ///< seconds since the epoch, its Last-Modified; 0 sends none
};

/// Serves `files` as `StaticFiles` serves a folder holding them, with the same answers (lookup,
/// folders known by the names inside them and their "index.html", types, conditional requests,
/// ranges, cache lifetime), except that the ETag is made from a hash of the content, so that it
/// stays the same across builds of the same bytes. `files` must outlive the handler; a name given
/// twice keeps its last file. Safe to call concurrently.
[[nodiscard]] http::Handler EmbeddedFiles(std::span<const EmbeddedFile> files,
                                          std::string prefix = "/dist");

}  // namespace tessary::files

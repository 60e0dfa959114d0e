#pragma once

// The handler of the "/dist" prefix route: the front-end bundle served from a folder.

#include <filesystem>
#include <string>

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
/// or date). Bodies are read in 64 KiB pieces while they are written, so a file never sits in
/// memory whole. A relative `root` is taken against the working directory at this call.
///
/// The handler keeps no state between requests and is safe to call concurrently.
[[nodiscard]] http::Handler StaticFiles(std::filesystem::path root, std::string prefix = "/dist");

}  // namespace tessary::files

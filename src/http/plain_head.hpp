#pragma once

// A quick reader for the request heads nearly every client sends: a GET or HEAD with a few
// fields and no body. Beast's parser reads a head a byte at a time and costs more than the rest
// of a small request; this one takes only heads it can read exactly as Beast would, and leaves
// everything else (a body, odd bytes, folded lines, unusual versions) to Beast.

#include <string_view>

#include "http/fields.hpp"

namespace tessary::http {

/// The tokens of the Connection and Proxy-Connection fields that Beast's parser records.
struct ConnectionTokens {
  bool close = false;
  bool keep_alive = false;
  bool upgrade = false;
};

/// Reads `head`, a complete request head ending with its empty line, into `out` when it is a
/// plainly well-formed head without a body: `METHOD SP TARGET SP HTTP/1.0|HTTP/1.1 CRLF` (a
/// token, then visible ASCII), fields of a token name, ':' and a value of visible ASCII, SP,
/// HTAB or bytes from 0x80 up, with no Content-Length or Transfer-Encoding and only simple
/// token lists in Connection and Proxy-Connection. `out` then holds what Beast's parser would
/// have put there (the same calls, in the same order), and `tokens` what it would have noted.
/// False for any other head; `out` is then partly written and must be started afresh.
[[nodiscard]] bool ReadPlainHead(std::string_view head,
                                 RequestHeader& out,
                                 ConnectionTokens& tokens);

}  // namespace tessary::http

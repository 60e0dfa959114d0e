#pragma once

// A quick reader for the request heads nearly every client sends (a GET or HEAD with a few
// fields and no body) and for the answer heads nearly every upstream sends (a final status and
// a Content-Length). Beast's parser reads a head a byte at a time and costs more than the rest
// of a small request; this one takes only heads it can read exactly as Beast would, and leaves
// everything else (odd bytes, folded lines, unusual versions, other framings) to Beast.

#include <cstdint>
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

/// Reads `head`, a complete answer head ending with its empty line, into `out` when it is a
/// plainly well-formed head with a body of known length: `HTTP/1.0|HTTP/1.1 SP 3DIGIT SP reason
/// CRLF` with a status of 200 or more other than 204 and 304 (the answers Beast gives a body),
/// fields as ReadPlainHead takes them but for exactly one Content-Length of decimal digits, which
/// goes into `length`, and no Transfer-Encoding. Otherwise as ReadPlainHead.
[[nodiscard]] bool ReadPlainResponseHead(std::string_view head,
                                         ResponseHeader& out,
                                         ConnectionTokens& tokens,
                                         std::uint64_t& length);

}  // namespace tessary::http

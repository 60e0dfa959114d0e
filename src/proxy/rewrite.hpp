#pragma once

// The pure half of the reverse proxy: the parsed target, path and query joining, and the request
// head sent upstream. No I/O here, so every rewrite rule is testable with plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/container/small_vector.hpp>

#include "common/error.hpp"
#include "http/fields.hpp"

namespace tessary::proxy {

/// The upstream URL, parsed once at start. Immutable afterwards.
struct Target {
  std::string scheme;       // lower case; may be anything, checked per request
  std::string host;         // host with port as written ("shop:8080", "[::1]:8080"); may be empty
  std::string dialHost;     // host to connect to, without brackets ("::1")
  std::uint16_t port = 0;   // explicit port, or the scheme's default (0 when unknown)
  std::string escapedPath;  // path in its escaped form, normalised
  std::string rawQuery;     // query without "?"
};

/// Parses `text` as a URL reference. Neither scheme nor host is required ("localhost:8080" is the
/// scheme "localhost"). Fails with the parser's error for a text that is not a URL.
[[nodiscard]] Result<Target> ParseTarget(std::string_view text);

/// Joins two escaped paths with exactly one "/" between them.
[[nodiscard]] std::string JoinPaths(std::string_view targetPath, std::string_view requestPath);
/// "a&b" when both are non-empty, else whichever is.
[[nodiscard]] std::string JoinQueries(std::string_view targetQuery, std::string_view requestQuery);
/// An escaped path with every byte that may not appear raw in a path percent-encoded, and valid
/// escapes kept as written (so "%2F" stays an escaped slash).
[[nodiscard]] std::string NormalizeEscapedPath(std::string_view path);

/// "https" for a TLS client connection; else X-Forwarded-Proto when non-empty, unchanged (a
/// view of it); else "http".
[[nodiscard]] std::string_view scheme(bool tls, std::string_view forwardedProto);

/// True for the fields that belong to one connection and are never forwarded: Connection,
/// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
/// Transfer-Encoding and Upgrade.
[[nodiscard]] bool IsHopByHop(boost::beast::http::field name) noexcept;

/// The field names that the Connection header of `fields` lists: hop-by-hop as well.
[[nodiscard]] boost::container::small_vector<std::string_view, 4> ConnectionNamed(
    const http::Fields& fields);

/// What the client's request looks like to the rewrite step.
struct Incoming {
  const http::RequestHeader* header = nullptr;
  std::string_view escapedPath;  // as received
  std::string_view rawQuery;     // without "?"
  std::string_view remoteAddr;   // "ip:port" or "[v6]:port"
  bool tls = false;
  bool hasBody = false;
};

/// The request as it goes upstream.
struct Outgoing {
  std::string head;     // request line and header block, ending in the blank line
  std::string upgrade;  // the protocol asked for, when this is an upgrade request
  bool chunked = false;
  std::uint64_t contentLength = 0;  // body length when not chunked
  bool hasBody = false;
  bool idempotent = false;  // safe to send again on a fresh connection
};

/// Which Host the upstream is sent.
enum class HostHeader {
  /// The Host the client sent, as received: the shop compares it with its own domain and
  /// redirects every other name to it.
  Client,
  /// The target's host (with port when it has one), for upstreams that route by their own name.
  Target,
};

/// Builds the upstream request head for `in`: target path/query, Host (see HostHeader; the
/// target's when the client sent none), X-Forwarded-Host/-Proto/-For, hop-by-hop fields dropped
/// ("Te: trailers" and the upgrade pair restored), body framing of our own. Fails for an Upgrade
/// value with non-printable bytes and for a Content-Length that is not one length.
[[nodiscard]] Result<Outgoing> BuildRequest(const Target& target,
                                            const Incoming& in,
                                            HostHeader host = HostHeader::Client);
/// The same into `out`, whose head keeps the room it has (a buffer reused between requests).
[[nodiscard]] Result<void> BuildRequest(const Target& target,
                                        const Incoming& in,
                                        HostHeader host,
                                        Outgoing& out);

/// The length a Content-Length field value declares: one decimal number, or a list of equal ones
/// ("4, 4"), which a message parser settles as that one length. Nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> DeclaredLength(std::string_view value);

/// The host part of "ip:port" / "[v6]:port" (the text unchanged when it has no port).
[[nodiscard]] std::string_view RemoteHost(std::string_view remoteAddr);

}  // namespace tessary::proxy

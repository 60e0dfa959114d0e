/*
 * Parses the proxy's target URL and turns a client's request header into the header text sent
 * upstream. BuildRequest walks the fields twice: scan first collects what decides framing, upgrade
 * and forwarding, then a second walk copies the fields that may pass into a buffer sized once, up
 * front. The put helpers write through a raw pointer and return the new end without bounds checks,
 * so their callers must supply a true upper bound. Views are used in place of copies in many
 * places, so the request's fields must stay alive and unchanged while they are in use.
 */
#include "proxy/rewrite.hpp"

#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tessary::proxy {

namespace bhttp = boost::beast::http;

namespace {

// Bytes that may stand unescaped in a path: unreserved, sub-delims, ":", "@", "/" and the
// brackets that some clients leave raw.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // "%" and "?" are left out on purpose: putNormalizedPath deals with valid escapes before asking
  // here, and a raw "?" would start the query.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// True for an empty text. CR and LF fail, so a value that passes cannot end its header line early.
bool printableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

// Writes `path` with the bytes that may not stand raw percent-encoded: at most three bytes for
// each of `path`'s.
char* putNormalizedPath(char* out, std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // A complete escape is copied as it stands, so "%2F" is neither decoded nor escaped twice. A
    // "%" without two hex digits after it falls through and is escaped itself: "a%zz" becomes
    // "a%25zz".
    if (c == '%' && i + 2 < path.size() && HexDigitValue(path[i + 1]) >= 0 &&
        HexDigitValue(path[i + 2]) >= 0) {
      std::memcpy(out, path.data() + i, 3);
      out += 3;
      i += 2;
    } else if (pathSafe(c)) {
      *out++ = static_cast<char>(c);
    } else {
      out = WritePercentEscape(out, c);
    }
  }
  return out;
}

// Writes `a` and `b` with exactly one "/" between them, `b` through putB (as it is, or
// normalised, which keeps a leading "/" where it is).
template <typename PutB>
char* putJoinedPath(char* out, std::string_view a, std::string_view b, PutB putB) {
  // "/shop/" and "/a" drop one slash, "/shop" and "a" gain one, and both give "/shop/a". Two empty
  // paths give "/".
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  out = text::CopyTo(out, a);
  if (aslash && bslash)
    return putB(out, b.substr(1));
  if (!aslash && !bslash)
    *out++ = '/';
  return putB(out, b);
}

// "a&b" when both are non-empty, else whichever is.
char* putJoinedQuery(char* out, std::string_view a, std::string_view b) {
  out = text::CopyTo(out, a);
  if (!a.empty() && !b.empty())
    *out++ = '&';
  return text::CopyTo(out, b);
}

// A string of what write(data) writes into room for `bound` bytes.
template <typename Write>
std::string written(std::size_t bound, Write write) {
  std::string out;
  // The string's storage is filled directly, without zeroing it first. The distance from data to
  // the returned end becomes the size, so it must not exceed the bound.
  out.resize_and_overwrite(
      bound, [&](char* data, std::size_t) { return static_cast<std::size_t>(write(data) - data); });
  return out;
}

}  // namespace

// Host, port, path and query are taken from one parse. The scheme is lowercased so that the
// default port can be chosen by plain comparison, but an unknown scheme is not an error here.
Result<Target> ParseTarget(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail("parse " + text::Quote(text) + ": " + parsed.error().message());
  }
  const auto& u = *parsed;
  Target t;
  t.scheme = text::ToLowerASCII(u.scheme());
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    // The parser stops the port at its first non-digit ("shop:80x/" gives port 80, path "x/");
    // a path after an authority must start with "/", so the port was not a number.
    std::string_view rest = u.encoded_path();
    std::string bad = ":" + std::string(u.port()) + std::string(rest.substr(0, rest.find('/')));
    return Fail("parse " + text::Quote(text) + ": invalid port " + text::Quote(bad) +
                " after host");
  }
  if (u.has_authority()) {
    t.host = std::string(u.encoded_host_and_port());
    // Unlike host, this form carries no port and no brackets around an IPv6 address.
    t.dialHost = u.host_address();
    if (u.has_port() && !u.port().empty()) {
      auto ps = u.port();
      const auto port = text::ParseUint64(ps);
      // The range is checked before the narrowing cast, which would otherwise turn 65616 into port
      // 80.
      if (!port || *port > 65535) {
        return Fail("parse " + text::Quote(text) + ": invalid port " +
                    text::Quote(":" + std::string(ps)));
      }
      t.port = static_cast<std::uint16_t>(*port);
    }
  }
  // Reached with a missing or empty port, and also with an explicit 0. Schemes other than http and
  // https keep port 0.
  if (t.port == 0) {
    t.port = t.scheme == "https" ? 443 : t.scheme == "http" ? 80 : 0;
  }
  t.escapedPath = NormalizeEscapedPath(u.encoded_path());
  t.rawQuery = std::string(u.encoded_query());
  return t;
}

std::string NormalizeEscapedPath(std::string_view path) {
  // Three times the size covers the worst case, in which every byte is escaped.
  return written(3 * path.size(), [&](char* o) { return putNormalizedPath(o, path); });
}

std::string JoinPaths(std::string_view a, std::string_view b) {
  // The extra byte is for the "/" that is added when neither side has one.
  return written(a.size() + b.size() + 1,
                 [&](char* o) { return putJoinedPath(o, a, b, text::CopyTo); });
}

std::string JoinQueries(std::string_view a, std::string_view b) {
  return written(a.size() + b.size() + 1, [&](char* o) { return putJoinedQuery(o, a, b); });
}

// TLS on the client's own connection decides first; the forwarded value counts only without it,
// and plain "http" is the last resort.
std::string_view scheme(bool tls, std::string_view forwardedProto) {
  if (tls) {
    return "https";
  }
  if (!forwardedProto.empty()) {
    return forwardedProto;
  }
  return "http";
}

// These fields describe a single connection, so BuildRequest does not copy them. It writes fresh
// Te, Connection, Upgrade and Transfer-Encoding lines where the request calls for them.
bool IsHopByHop(bhttp::field name) noexcept {
  switch (name) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      return false;
  }
}

// The views point into the values of `fields`, so they last only as long as those stay unchanged.
boost::container::small_vector<std::string_view, 4> ConnectionNamed(const http::Fields& fields) {
  boost::container::small_vector<std::string_view, 4> named;
  http::ForEachToken(
      fields, bhttp::field::connection, [&](std::string_view t) { named.push_back(t); });
  return named;
}

std::string_view RemoteHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) {
    return addr;  // no port, or a bare IPv6 address
  }
  return addr.substr(0, colon);
}

// Accepts a list as long as all items agree: "5, 5" gives 5, while "5, 6" gives nothing.
std::optional<std::uint64_t> DeclaredLength(std::string_view value) {
  std::optional<std::uint64_t> length;
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view item = text::TrimOWS(value.substr(0, comma));
    const auto n = text::ParseUint64(item);
    if (!n || (length && *length != *n)) {
      return std::nullopt;
    }
    length = n;
    if (comma == std::string_view::npos) {
      return length;
    }
    value.remove_prefix(comma + 1);
  }
}

namespace {

// What the request's fields say to the rewrite, found in one walk over them.
struct Scan {
  boost::container::small_vector<std::string_view, 2> connection;    // the Connection values
  boost::container::small_vector<std::string_view, 2> forwardedFor;  // the X-Forwarded-For ones
  std::string_view host;                                             // the first Host value
  std::string_view upgrade;                                          // the first Upgrade value
  std::string_view forwardedProto;  // the first X-Forwarded-Proto value
  std::string_view contentLength;   // the first Content-Length value
  // Also serves as the "seen" flag for contentLength, and tells an absent field from an empty one.
  bool hasContentLength = false;
  bool teTrailers = false;
  bool chunked = false;
  bool idempotencyKey = false;
  std::size_t bytes = 0;  // names and values, with room for ": " and CRLF each
};

// The first value of a name, as Fields::operator[] gives it.
void first(std::string_view& slot, bool& seen, std::string_view value) {
  if (!seen) {
    slot = value;
    seen = true;
  }
}

Scan scan(const http::RequestHeader& req) {
  Scan s;
  // Separate flags are needed because a first value may be empty: it still counts as the first,
  // and a later one does not replace it.
  bool host = false;
  bool upgrade = false;
  bool proto = false;
  for (const auto f : req) {
    s.bytes += f.name_string().size() + f.value().size() + 4;
    switch (f.name()) {
      case bhttp::field::connection:
        s.connection.push_back(f.value());
        break;
      case bhttp::field::host:
        first(s.host, host, f.value());
        break;
      case bhttp::field::upgrade:
        first(s.upgrade, upgrade, f.value());
        break;
      case bhttp::field::content_length:
        first(s.contentLength, s.hasContentLength, f.value());
        break;
      case bhttp::field::te:
        s.teTrailers = s.teTrailers || http::HasToken(f.value(), "trailers");
        break;
      case bhttp::field::transfer_encoding:
        s.chunked = s.chunked || http::HasToken(f.value(), "chunked");
        break;
      case bhttp::field::unknown: {
        // Names without a constant of their own arrive as unknown, so they are compared as text,
        // ignoring case.
        std::string_view n = f.name_string();
        if (text::EqualFoldASCII(n, "X-Forwarded-For")) {
          s.forwardedFor.push_back(f.value());
        } else if (text::EqualFoldASCII(n, "X-Forwarded-Proto")) {
          first(s.forwardedProto, proto, f.value());
        } else if (text::EqualFoldASCII(n, "Idempotency-Key") ||
                   text::EqualFoldASCII(n, "X-Idempotency-Key")) {
          s.idempotencyKey = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return s;
}

char* putLine(char* out, std::string_view name, std::string_view value) {
  out = text::CopyTo(out, name);
  out = text::CopyTo(out, ": ");
  out = text::CopyTo(out, value);
  return text::CopyTo(out, "\r\n");
}

}  // namespace

// Convenience form that builds into a fresh Outgoing; on failure only the error is returned.
Result<Outgoing> BuildRequest(const Target& target, const Incoming& in, HostHeader host) {
  Outgoing out;
  auto built = BuildRequest(target, in, host, out);
  if (!built) {
    return std::unexpected(built.error());
  }
  return out;
}

Result<void> BuildRequest(const Target& target,
                          const Incoming& in,
                          HostHeader hostHeader,
                          Outgoing& out) {
  // The header pointer is dereferenced unchecked, so it must be set.
  const auto& req = *in.header;
  const Scan s = scan(req);
  // `out` may still hold an earlier request, so its fields are reset before anything can fail.
  // After a failure head and idempotent keep their old values, so `out` must not be used then.
  out.upgrade.clear();
  out.chunked = false;
  out.contentLength = 0;
  out.hasBody = in.hasBody;

  bool upgrading = false;
  boost::container::small_vector<std::string_view, 4> named;
  for (std::string_view value : s.connection) {
    http::ForEachToken(value, [&](std::string_view t) {
      named.push_back(t);
      upgrading = upgrading || text::EqualFoldASCII(t, "upgrade");
    });
  }
  // An Upgrade field counts only when Connection names it: "Connection: keep-alive, Upgrade" with
  // "Upgrade: websocket" asks for a switch, the Upgrade field alone does not.
  const std::string_view upgrade = upgrading ? s.upgrade : std::string_view();
  if (!upgrade.empty() && !printableASCII(upgrade)) {
    return Fail("client tried to switch to invalid protocol " + text::Quote(upgrade));
  }
  out.upgrade.assign(upgrade);
  if (in.hasBody) {
    out.chunked = s.chunked;
    // Chunked framing wins over a declared length, which is then not even parsed; contentLength
    // stays 0.
    if (!s.chunked) {
      auto n = DeclaredLength(s.contentLength);
      if (!n) {
        return Fail("bad request content length " + text::Quote(s.contentLength));
      }
      out.contentLength = *n;
    }
  }
  // Fields named in Connection are meant for this hop only: "Connection: close, X-Foo" keeps X-Foo
  // from being copied.
  auto isNamed = [&](std::string_view name) {
    for (auto n : named) {
      if (text::EqualFoldASCII(n, name)) {
        return true;
      }
    }
    return false;
  };

  const std::string_view host =
      hostHeader == HostHeader::Client && !s.host.empty() ? s.host : target.host;
  const std::string_view remote = RemoteHost(in.remoteAddr);
  const std::string_view proto = scheme(in.tls, s.forwardedProto);
  const std::string_view method = req.method_string();
  const std::string_view path = in.escapedPath;
  const std::string_view targetPath = target.escapedPath;
  // Every line at its longest: a path byte becomes at most three, and the fixed texts take
  // less than the slack.
  constexpr std::size_t kSlack = 256;
  // Must cover everything written below, since nothing there checks for room. s.bytes counts the
  // dropped fields too, so the sum errs on the large side. A new output line needs its size added
  // here unless the slack covers it.
  std::size_t bound = kSlack + method.size() + targetPath.size() + 3 * path.size() +
                      target.rawQuery.size() + in.rawQuery.size() + host.size() + s.bytes +
                      upgrade.size() + remote.size() + s.host.size() + proto.size();
  for (std::string_view v : s.forwardedFor) {
    bound += v.size() + 2;
  }

  out.head.resize_and_overwrite(bound, [&](char* data, std::size_t) {
    char* o = text::CopyTo(data, method);
    *o++ = ' ';
    // JoinPaths(target path, NormalizeEscapedPath(path)) and JoinQueries, written in place.
    o = putJoinedPath(o, targetPath, path, putNormalizedPath);
    // With both queries empty, no "?" is written.
    if (!target.rawQuery.empty() || !in.rawQuery.empty()) {
      *o++ = '?';
      o = putJoinedQuery(o, target.rawQuery, in.rawQuery);
    }
    o = text::CopyTo(o, " HTTP/1.1\r\n");
    o = putLine(o, "Host", host);

    for (const auto f : req) {
      // Host and the framing are written anew for the upstream connection.
      if (f.name() == bhttp::field::host || f.name() == bhttp::field::content_length ||
          IsHopByHop(f.name())) {
        continue;
      }
      if (f.name() == bhttp::field::unknown) {
        std::string_view n = f.name_string();
        if (text::EqualFoldASCII(n, "X-Forwarded-For") ||
            text::EqualFoldASCII(n, "X-Forwarded-Host") ||
            text::EqualFoldASCII(n, "X-Forwarded-Proto")) {
          continue;
        }
      }
      // Affects only copied fields; the lines written outside this loop, such as Host and
      // X-Forwarded-For, cannot be removed by naming them in Connection.
      if (isNamed(f.name_string())) {
        continue;
      }
      o = putLine(o, f.name_string(), f.value());
    }

    // The loop dropped TE as hop-by-hop, so "trailers" is put back here; other TE values do not
    // reach the upstream.
    if (s.teTrailers) {
      o = putLine(o, "Te", "trailers");
    }
    if (!upgrade.empty()) {
      o = putLine(o, "Connection", "Upgrade");
      o = putLine(o, "Upgrade", upgrade);
    }
    o = text::CopyTo(o, "X-Forwarded-For: ");
    for (std::string_view v : s.forwardedFor) {
      o = text::CopyTo(o, v);
      o = text::CopyTo(o, ", ");
    }
    o = text::CopyTo(o, remote);
    o = text::CopyTo(o, "\r\n");
    // Carries the client's own Host, even when the Host line above names the target.
    o = putLine(o, "X-Forwarded-Host", s.host);
    o = putLine(o, "X-Forwarded-Proto", proto);

    if (in.hasBody) {
      if (out.chunked) {
        o = putLine(o, "Transfer-Encoding", "chunked");
      } else {
        o = text::CopyTo(o, "Content-Length: ");
        // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
        // cannot run out of room.
        o = std::to_chars(o, o + 20, out.contentLength).ptr;
        o = text::CopyTo(o, "\r\n");
      }
    } else if (s.hasContentLength) {
      // An explicit zero length is framing the upstream may rely on (POST with an empty form).
      o = putLine(o, "Content-Length", "0");
    }
    o = text::CopyTo(o, "\r\n");
    return static_cast<std::size_t>(o - data);
  });

  auto m = req.method();
  // Marks what may be sent again on a fresh connection. An idempotency key admits other methods,
  // such as a POST without a body, but a request with a body never qualifies, not even a GET.
  out.idempotent = (m == bhttp::verb::get || m == bhttp::verb::head || m == bhttp::verb::options ||
                    m == bhttp::verb::trace || s.idempotencyKey) &&
                   !in.hasBody;
  return {};
}

}  // namespace tessary::proxy

#include "proxy/rewrite.hpp"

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

bool printableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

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
    t.dialHost = u.host_address();
    if (u.has_port() && !u.port().empty()) {
      auto ps = u.port();
      const auto port = text::ParseUint64(ps);
      if (!port || *port > 65535) {
        return Fail("parse " + text::Quote(text) + ": invalid port " +
                    text::Quote(":" + std::string(ps)));
      }
      t.port = static_cast<std::uint16_t>(*port);
    }
  }
  if (t.port == 0) {
    t.port = t.scheme == "https" ? 443 : t.scheme == "http" ? 80 : 0;
  }
  t.escapedPath = NormalizeEscapedPath(u.encoded_path());
  t.rawQuery = std::string(u.encoded_query());
  return t;
}

std::string NormalizeEscapedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && HexDigitValue(path[i + 1]) >= 0 &&
        HexDigitValue(path[i + 2]) >= 0) {
      out.append(path.substr(i, 3));
      i += 2;
    } else if (pathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string JoinPaths(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out += '/';
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

std::string JoinQueries(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  out += '&';
  out.append(b);
  return out;
}

std::string scheme(bool tls, std::string_view forwardedProto) {
  if (tls) {
    return "https";
  }
  if (!forwardedProto.empty()) {
    return std::string(forwardedProto);
  }
  return "http";
}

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

Result<Outgoing> BuildRequest(const Target& target, const Incoming& in, HostHeader host) {
  const auto& req = *in.header;
  Outgoing out;

  std::string upgrade;
  if (http::HasToken(req, bhttp::field::connection, "upgrade")) {
    upgrade = std::string(req[bhttp::field::upgrade]);
  }
  if (!upgrade.empty() && !printableASCII(upgrade)) {
    return Fail("client tried to switch to invalid protocol " + text::Quote(upgrade));
  }
  bool teTrailers = http::HasToken(req, bhttp::field::te, "trailers");

  const auto named = ConnectionNamed(req);
  auto isNamed = [&](std::string_view name) {
    for (auto n : named) {
      if (text::EqualFoldASCII(n, name)) {
        return true;
      }
    }
    return false;
  };

  std::string path = JoinPaths(target.escapedPath, NormalizeEscapedPath(in.escapedPath));
  std::string query = JoinQueries(target.rawQuery, in.rawQuery);

  std::string& h = out.head;
  h.reserve(512 + req.method_string().size() + path.size() + query.size());
  h.append(req.method_string());
  h += ' ';
  h.append(path);
  if (!query.empty()) {
    h += '?';
    h.append(query);
  }
  h.append(" HTTP/1.1\r\n");
  std::string_view clientHost = req[bhttp::field::host];
  appendLine(
      h, "Host", host == HostHeader::Client && !clientHost.empty() ? clientHost : target.host);

  std::string forwardedFor;
  for (const auto& f : req) {
    // Host and the framing are written anew for the upstream connection.
    if (f.name() == bhttp::field::host || f.name() == bhttp::field::content_length ||
        IsHopByHop(f.name())) {
      continue;
    }
    if (f.name() == bhttp::field::unknown) {
      std::string_view n = f.name_string();
      if (text::EqualFoldASCII(n, "X-Forwarded-For")) {
        if (!forwardedFor.empty()) {
          forwardedFor.append(", ");
        }
        forwardedFor.append(f.value());
        continue;
      }
      if (text::EqualFoldASCII(n, "X-Forwarded-Host") ||
          text::EqualFoldASCII(n, "X-Forwarded-Proto")) {
        continue;
      }
    }
    if (isNamed(f.name_string())) {
      continue;
    }
    appendLine(h, f.name_string(), f.value());
  }

  if (teTrailers) {
    appendLine(h, "Te", "trailers");
  }
  if (!upgrade.empty()) {
    appendLine(h, "Connection", "Upgrade");
    appendLine(h, "Upgrade", upgrade);
    out.upgrade = upgrade;
  }
  if (!forwardedFor.empty()) {
    forwardedFor.append(", ");
  }
  forwardedFor.append(RemoteHost(in.remoteAddr));
  appendLine(h, "X-Forwarded-For", forwardedFor);
  appendLine(h, "X-Forwarded-Host", clientHost);
  appendLine(h, "X-Forwarded-Proto", scheme(in.tls, req["X-Forwarded-Proto"]));

  if (in.hasBody) {
    out.hasBody = true;
    if (http::HasToken(req, bhttp::field::transfer_encoding, "chunked")) {
      out.chunked = true;
      appendLine(h, "Transfer-Encoding", "chunked");
    } else {
      auto cl = req[bhttp::field::content_length];
      auto n = DeclaredLength(cl);
      if (!n) {
        return Fail("bad request content length " + text::Quote(cl));
      }
      out.contentLength = *n;
      h.append("Content-Length: ");
      h.append(std::to_string(*n));
      h.append("\r\n");
    }
  } else if (req.find(bhttp::field::content_length) != req.end()) {
    // An explicit zero length is framing the upstream may rely on (POST with an empty form).
    appendLine(h, "Content-Length", "0");
  }
  h.append("\r\n");

  auto m = req.method();
  out.idempotent = (m == bhttp::verb::get || m == bhttp::verb::head || m == bhttp::verb::options ||
                    m == bhttp::verb::trace || req.find("Idempotency-Key") != req.end() ||
                    req.find("X-Idempotency-Key") != req.end()) &&
                   !out.hasBody;
  return out;
}

}  // namespace tessary::proxy

#include "proxy/rewrite.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include <boost/url/parse.hpp>

namespace tessary::proxy {

namespace bhttp = boost::beast::http;

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Calls f(token) for each comma-separated, trimmed, non-empty token of every `name` field.
template <typename F>
void forEachToken(const bhttp::fields& fields, bhttp::field name, F&& f) {
  for (auto it = fields.find(name); it != fields.end() && it->name() == name; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view tok = trim(v.substr(0, comma));
      if (!tok.empty()) {
        f(tok);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      v.remove_prefix(comma + 1);
    }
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

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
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
    return Fail("parse " + Quote(text) + ": " + parsed.error().message());
  }
  const auto& u = *parsed;
  Target t;
  t.scheme = std::string(u.scheme());
  for (char& c : t.scheme) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    // The parser stops the port at its first non-digit ("shop:80x/" gives port 80, path "x/");
    // a path after an authority must start with "/", so the port was not a number.
    std::string_view rest = u.encoded_path();
    std::string bad = ":" + std::string(u.port()) + std::string(rest.substr(0, rest.find('/')));
    return Fail("parse " + Quote(text) + ": invalid port " + Quote(bad) + " after host");
  }
  if (u.has_authority()) {
    t.host = std::string(u.encoded_host_and_port());
    t.dialHost = u.host_address();
    if (u.has_port() && !u.port().empty()) {
      unsigned long port = 0;
      auto ps = u.port();
      auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
      if (ec != std::errc() || end != ps.data() + ps.size() || port > 65535) {
        return Fail("parse " + Quote(text) + ": invalid port " + Quote(":" + std::string(ps)));
      }
      t.port = static_cast<std::uint16_t>(port);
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
    if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out.append(path.substr(i, 3));
      i += 2;
    } else if (pathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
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

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::array<char, 5> buf{};
            std::snprintf(buf.data(), buf.size(), "\\x%02x", c);
            out += buf.data();
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      std::array<char, 5> buf{};
      std::snprintf(buf.data(), buf.size(), "\\x%02x", c);
      out += buf.data();
      ++i;
    } else if (cp < 0xA0) {
      // C1 controls are not printable.
      std::array<char, 7> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(cp));
      out += buf.data();
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

bool HasToken(const bhttp::fields& fields, bhttp::field name, std::string_view token) {
  bool found = false;
  forEachToken(fields, name, [&](std::string_view t) { found = found || equalFold(t, token); });
  return found;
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

std::vector<std::string_view> ConnectionNamed(const bhttp::fields& fields) {
  std::vector<std::string_view> named;
  forEachToken(fields, bhttp::field::connection, [&](std::string_view t) { named.push_back(t); });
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
    std::string_view item = trim(value.substr(0, comma));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        (length && *length != n)) {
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
  if (HasToken(req, bhttp::field::connection, "upgrade")) {
    upgrade = std::string(req[bhttp::field::upgrade]);
  }
  if (!upgrade.empty() && !printableASCII(upgrade)) {
    return Fail("client tried to switch to invalid protocol " + Quote(upgrade));
  }
  bool teTrailers = HasToken(req, bhttp::field::te, "trailers");

  const std::vector<std::string_view> named = ConnectionNamed(req);
  auto isNamed = [&](std::string_view name) {
    for (auto n : named) {
      if (equalFold(n, name)) {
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
      if (equalFold(n, "X-Forwarded-For")) {
        if (!forwardedFor.empty()) {
          forwardedFor.append(", ");
        }
        forwardedFor.append(f.value());
        continue;
      }
      if (equalFold(n, "X-Forwarded-Host") || equalFold(n, "X-Forwarded-Proto")) {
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
    if (HasToken(req, bhttp::field::transfer_encoding, "chunked")) {
      out.chunked = true;
      appendLine(h, "Transfer-Encoding", "chunked");
    } else {
      auto cl = req[bhttp::field::content_length];
      auto n = DeclaredLength(cl);
      if (!n) {
        return Fail("bad request content length " + Quote(cl));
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

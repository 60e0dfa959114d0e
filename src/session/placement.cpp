#include "session/placement.hpp"

#include <arpa/inet.h>

#include "common/http_date.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "session/selection.hpp"

namespace tessary::session {
namespace {

constexpr std::int64_t kDefaultLifetimeHours = 480;
// The cap comes to 878,400 hours, or 3,162,240,000 seconds, so the multiplication by 3600 in
// setCookieHeader stays far inside 64 bits.
constexpr std::int64_t kMaxLifetimeHours = 100LL * 366 * 24;

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A Path attribute ends at ";" and cannot hold controls or spaces: such bytes are escaped, so a
// path can never add attributes of its own.
void appendCookiePath(std::string& out, std::string_view path) {
  for (unsigned char c : path) {
    // "%" passes through unchanged, because a path from cookiePathFromPhysicalURI is already
    // escaped: "/my%20shop/" must not become "/my%2520shop/".
    if (c <= 0x20 || c >= 0x7f || c == ';') {
      AppendPercentEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string cookiePathFromPhysicalURI(std::string_view uri) {
  while (!uri.empty() && (uri.front() == '/' || uri.front() == '\\'))
    uri.remove_prefix(1);
  while (!uri.empty() && (uri.back() == '/' || uri.back() == '\\'))
    uri.remove_suffix(1);
  if (uri.empty())
    return "/";
  // Slashes inside the URI survive, since escapePath leaves "/" alone: "\my shop/fr/" is trimmed
  // to "my shop/fr" and becomes "/my%20shop/fr/".
  return "/" + escapePath(uri) + "/";
}

std::int64_t parseCookieLifetime(std::optional<std::string_view> value) {
  if (!value)
    return kDefaultLifetimeHours;
  auto hours = text::ParseInt64(text::TrimASCIISpace(*value));
  // Zero is let through, unlike a negative number, because setCookieHeader reads it as "no Expires
  // and no Max-Age".
  if (!hours || *hours < 0)
    return kDefaultLifetimeHours;
  return std::min(*hours, kMaxLifetimeHours);
}

SameSite parseSameSite(std::optional<std::string_view> value) {
  if (!value)
    return SameSite::Lax;
  const std::string_view v = text::TrimASCIISpace(*value);
  if (text::EqualFoldASCII(v, "strict"))
    return SameSite::Strict;
  if (text::EqualFoldASCII(v, "none"))
    return SameSite::None;
  return SameSite::Lax;
}

std::string requestCookiePath(std::string_view requestPath,
                              const std::vector<std::string>& ownedPrefixes) {
  // The first matching prefix decides, so the order of the list matters when several prefixes
  // begin the same path.
  for (const auto& prefix : ownedPrefixes) {
    if (prefix.empty() || !requestPath.starts_with(prefix))
      continue;
    std::string_view p = prefix;
    if (p.ends_with('/'))
      p.remove_suffix(1);
    const std::string cleaned = config::cleanPath(p);
    if (cleaned == "." || cleaned == "/")
      return "/";
    std::string parent;
    // For the prefix "/shop/product/" the cleaned text is "/shop/product", the last slash is at 5,
    // and the result is "/shop/". For "/product" the slash is at 0 and the result is "/".
    const auto slash = cleaned.rfind('/');
    if (slash == std::string::npos) {
      parent = "/";  // a relative name: its parent is "."
    } else if (slash == 0) {
      parent = "/";
    } else {
      parent = cleaned.substr(0, slash);
    }
    if (!parent.ends_with('/'))
      parent.push_back('/');
    return parent;
  }
  return "/";
}

std::string requestCookieDomain(std::string_view host) {
  host = text::TrimASCIISpace(host);
  // PrestaShop scopes its cookie to the domain that enters the cookie's name and sets none when
  // that is empty (a name without a dot, an IPv4 address). Were ours scoped while its own is
  // host-only, the browser would keep two cookies of one name and each side would lose the
  // other's changes.
  if (config::normalizedCookieDomain(host).empty())
    return {};
  std::string name;
  if (host.front() == '[') {
    return {};  // an IPv6 literal
  }
  if (host.find(':') != host.rfind(':')) {
    name = std::string(host);  // a bare IPv6 address
  } else {
    name = std::string(host.substr(0, host.find(':')));
  }
  std::string_view d = name;
  if (d.starts_with('.'))
    d.remove_prefix(1);
  d = text::TrimASCIISpace(d);
  std::string domain(d);
  if (domain.empty() || text::EqualFoldASCII(domain, "localhost") || isIPAddress(domain))
    return {};
  // The value goes into a header attribute: anything but a plain host name gets no Domain.
  for (char c : domain) {
    if (!isHostNameChar(c))
      return {};
  }
  return domain;
}

bool requestCookieSecure(bool tls, std::string_view forwardedProto) {
  if (tls)
    return true;
  if (forwardedProto.empty())
    return false;
  // In a comma-separated list only the first entry counts: "https, http" is secure, "http, https"
  // is not.
  if (const auto comma = forwardedProto.find(','); comma != std::string_view::npos)
    forwardedProto = text::TrimASCIISpace(forwardedProto.substr(0, comma));
  return text::EqualFoldASCII(forwardedProto, "https");
}

std::string setCookieHeader(const CookieWrite& cookie,
                            const CookieSettings& settings,
                            std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(cookie.Name.size() + cookie.Value.size() + 160);
  out.append(cookie.Name).append("=").append(cookie.Value);
  if (settings.LifetimeHours > 0) {
    // Expires and Max-Age come from the same number and so agree: 480 hours is 1,728,000 seconds,
    // added to `now` for the date.
    const std::int64_t seconds = settings.LifetimeHours * 3600;
    const std::int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    out.append("; Expires=").append(FormatHTTPDate(nowSeconds + seconds));
    out.append("; Max-Age=").append(std::to_string(seconds));
  }
  out.append("; Path=");
  // Only the path is escaped at this point; name, value and domain are appended as given, so the
  // caller must pass text that fits a header. setPrestaShopCookie takes its domain from
  // requestCookieDomain, which lets through host-name characters only.
  appendCookiePath(out, cookie.Path);
  if (!cookie.Domain.empty())
    out.append("; Domain=").append(cookie.Domain);
  if (cookie.Secure)
    out.append("; Secure");
  out.append("; HttpOnly");
  SameSite same = settings.SameSite;
  if (same == SameSite::None && !cookie.Secure)
    same = SameSite::Lax;  // browsers refuse SameSite=None without Secure
  out.append(same == SameSite::Strict ? "; SameSite=Strict"
             : same == SameSite::None ? "; SameSite=None"
                                      : "; SameSite=Lax");
  return out;
}

}  // namespace tessary::session

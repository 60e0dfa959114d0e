#include "http/target.hpp"

#include <array>
#include <string_view>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace tessary::http {

namespace {

// A table of the letters, the digits and `more`.
constexpr std::array<bool, 256> alnumAnd(std::string_view more) {
  std::array<bool, 256> t{};
  for (unsigned char c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (const char c : more)
    t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes a path or query holds as they are (RFC 3986 pchar, "/" and "?"), '%' aside.
constexpr std::array<bool, 256> kPlainTargetByte = alnumAnd("-._~!$&'()*+,;=:@/?");

// Bytes of a host name in a Host field: letters, digits, '-', '.' and '_'.
constexpr std::array<bool, 256> kHostNameByte = alnumAnd("-._");

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An origin-form target of plain bytes and whole percent escapes (nearly every request's),
// split without the full parser; anything else is left to it.
bool splitPlainOriginForm(std::string_view target,
                          std::string_view& path,
                          std::string_view& query) {
  std::size_t mark = std::string_view::npos;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%') {
      // An escape needs two more bytes: in "/a%2" the '%' is at 2 and 2 + 2 reaches the size 4, so
      // the scan gives up before reading past the end.
      if (i + 2 >= target.size() || !isHex(target[i + 1]) || !isHex(target[i + 2]))
        return false;
      i += 2;
      continue;
    }
    if (!kPlainTargetByte[static_cast<unsigned char>(c)])
      return false;
    if (c == '?' && mark == std::string_view::npos)
      mark = i;
  }
  // The first '?' divides, so "/a?b?c" gives "/a" and "b?c"; without one, npos makes substr take
  // everything.
  path = target.substr(0, mark);
  if (mark != std::string_view::npos)
    query = target.substr(mark + 1);
  return true;
}

}  // namespace

TargetForm SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  path = {};
  query = {};
  if (target.empty())
    return TargetForm::Invalid;
  auto take = [&](const auto& parsed) {
    if (!parsed)
      return false;
    path = parsed->encoded_path();
    if (parsed->has_query())
      query = parsed->encoded_query();
    return true;
  };
  if (target.front() == '/') {
    if (splitPlainOriginForm(target, path, query))
      return TargetForm::Origin;
    return take(boost::urls::parse_origin_form(target)) ? TargetForm::Origin : TargetForm::Invalid;
  }
  if (target == "*")
    return TargetForm::Asterisk;
  // "shop.example:443" also reads as an absolute URI of the scheme "shop.example": only an
  // http(s) URI with a host is the absolute form. User info there is an error (RFC 9110
  // section 4.2.4).
  if (const auto uri = boost::urls::parse_absolute_uri(target)) {
    const auto scheme = uri->scheme_id();
    if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
        uri->has_authority() && !uri->encoded_host().empty() && !uri->has_userinfo()) {
      return take(uri) ? TargetForm::Absolute : TargetForm::Invalid;
    }
  }
  if (const auto authority = boost::urls::parse_authority(target);
      authority && !authority->has_userinfo() && authority->has_port()) {
    return TargetForm::Authority;
  }
  return TargetForm::Invalid;
}

bool IsValidHost(std::string_view host) {
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos ||
        !boost::urls::parse_ipv6_address(host.substr(1, close - 1)))
      return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty())
      return false;
    for (const char c : name) {
      if (!kHostNameByte[static_cast<unsigned char>(c)])
        return false;
    }
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      has_port = true;
    }
  }
  if (!has_port)
    return true;
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace tessary::http

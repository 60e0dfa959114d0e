/*
 * Splits a request target into views of its path and query, still percent-encoded and pointing
 * into the caller's target, which must outlive them. Origin-form targets go through a one-pass
 * byte scan first, and Boost.URL parses only what that scan declines.
 */
#include "http/target.hpp"

#include <array>

#include <boost/url/parse.hpp>

namespace tessary::http {

namespace {

// Bytes a path or query holds as they are (RFC 3986 pchar, "/" and "?"), '%' aside.
constexpr std::array<bool, 256> kPlainTargetByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:@/?"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}();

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

bool SplitTarget(std::string_view method,
                 std::string_view target,
                 std::string_view& path,
                 std::string_view& query) {
  // Cleared up front because several forms never assign it; path is written only on success.
  query = {};
  if (target.empty())
    return false;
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
      return true;
    return take(boost::urls::parse_origin_form(target));
  }
  if (target == "*") {
    path = target;
    return true;
  }
  // CONNECT's authority is only validated, and the path comes back empty.
  if (method == "CONNECT") {
    if (!boost::urls::parse_authority(target))
      return false;
    path = {};
    return true;
  }
  return take(boost::urls::parse_absolute_uri(target));
}

}  // namespace tessary::http

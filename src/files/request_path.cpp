#include "files/request_path.hpp"

#include <vector>

namespace tessary::files {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    const int hi = i + 1 < escaped.size() ? hexValue(escaped[i + 1]) : -1;
    const int lo = i + 2 < escaped.size() ? hexValue(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail("invalid URL escape \"" + std::string(escaped.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> CleanInside(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> segments;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (segment.empty() || segment == ".")
      continue;
    if (segment == "..") {
      if (segments.empty())
        return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty())
      out.push_back('/');
    out.append(segment);
  }
  return out;
}

}  // namespace tessary::files

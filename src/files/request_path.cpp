/*
 * Decodes an escaped URL path and reduces a relative name to its plain segments, working on text
 * alone without touching the file system.
 */
#include "files/request_path.hpp"

#include <vector>

#include "common/percent.hpp"

namespace tessary::files {

Result<std::string> PathUnescape(std::string_view escaped) {
  auto decoded = PercentDecode(escaped);
  if (!decoded) {
    // The error is used as the position of the bad escape; at the end of the text fewer than three
    // characters are quoted, as "%2" for "ab%2".
    return Fail("invalid URL escape \"" + std::string(escaped.substr(decoded.error(), 3)) + "\"");
  }
  return std::move(*decoded);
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
    // Takes back the last segment kept: "a/./b//../c" becomes "a/c", while "a/../.." finds none
    // left and is refused.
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

// Lexical path handling: the installation's file names are computed on the text alone.

#include <vector>

#include "config/config.hpp"

namespace tessary::config {

// Splits at slashes and keeps a stack of names, so "/a/./b//../c" becomes "/a/c". A result with no
// names is "/" for a rooted path and "." otherwise.
std::string cleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so a trailing slash yields one last empty part, which is
  // dropped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../a" stays as it is, while
      // "/../a" becomes "/a" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty())
    return ".";
  return out;
}

std::string dirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  // Keeping the slash makes "/a" give "/"; without it the empty text would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty())
      joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty())
    return {};
  return cleanPath(joined);
}

}  // namespace tessary::config

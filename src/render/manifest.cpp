/*
 * Loads the asset manifest and resolves names against it. LoadManifest passes the file's bytes to
 * ParseManifest, and only a failed read leads to DefaultManifest. CSSPath and JSPath share one
 * lookup, which still yields a path for an unlisted name.
 */
#include "render/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tessary::assets {

namespace {

std::string assetPath(const Manifest& manifest, std::string_view name) {
  // The map is keyed by std::string without transparent lookup, so the view is copied into a
  // temporary key. An unlisted "print.css" gives "/dist/print.css".
  if (const auto it = manifest.Paths.find(std::string(name)); it != manifest.Paths.end())
    return it->second;
  std::string path = "/dist/";
  path.append(name);
  return path;
}

// The file's bytes, or nothing when it cannot be read for any reason (missing, no permission, a
// folder).
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; without the retry a readable file
      // would count as unreadable.
      if (errno == EINTR)
        continue;
      ::close(fd);
      // A folder ends here: open accepts it read-only, but read fails.
      return std::nullopt;
    }
    if (n == 0)
      break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<Manifest> LoadManifest(const std::string& path) {
  const auto content = readWholeFile(path);
  // An empty file still holds a value, so it reaches the parser and fails there instead of giving
  // the defaults.
  if (!content)
    return DefaultManifest();
  return ParseManifest(*content);
}

Result<Manifest> ParseManifest(std::string_view content) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(content, ec);
  if (ec)
    return Fail("decode manifest: " + ec.message());
  Manifest manifest;
  if (doc.is_null())
    return manifest;
  if (!doc.is_object())
    return Fail("decode manifest: the document is not a JSON object");
  for (const auto& member : doc.as_object()) {
    // One bad value rejects the whole manifest; entries already copied are dropped.
    if (!member.value().is_string())
      return Fail("decode manifest: the value of \"" + std::string(member.key()) +
                  "\" is not a string");
    const auto& s = member.value().as_string();
    // Key and value are copied because doc owns them and dies on return.
    manifest.Paths.insert_or_assign(std::string(member.key()), std::string(s.data(), s.size()));
  }
  return manifest;
}

Manifest DefaultManifest() {
  Manifest m;
  m.Paths.emplace("app.css", "/dist/app.css");
  m.Paths.emplace("app.js", "/dist/app.js");
  return m;
}

std::string CSSPath(const Manifest& manifest, std::string_view name) {
  return assetPath(manifest, name);
}

std::string JSPath(const Manifest& manifest, std::string_view name) {
  return assetPath(manifest, name);
}

}  // namespace tessary::assets

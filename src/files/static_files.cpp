#include "files/static_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/http_date.hpp"
#include "common/text.hpp"
#include "files/byte_ranges.hpp"
#include "files/content_type.hpp"
#include "files/request_path.hpp"

namespace tessary::files {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Bytes read from a file, or taken from memory, and handed to the writer at a time.
constexpr std::size_t kChunkSize = 64 * 1024;

// Built once and then shared read-only by all requests. `root` has no trailing "/" unless it is
// "/" itself.
struct Settings {
  std::string root;
  std::string prefix;
};

// Sole owner of a file descriptor; -1 means none. Move assignment swaps, so the descriptor held
// before is closed when the other object is destroyed.
class UniqueFD {
 public:
  explicit UniqueFD(int fd = -1) : fd_(fd) {}
  UniqueFD(UniqueFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

Error notFound() {
  return Error::HTTP(404, "Not Found");
}

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Errors that mean "there is no such file for this name" rather than a failing system.
bool isMissing(int err) {
  // Permission errors are in the list, so a file that may not be read gets the same 404 as one
  // that does not exist.
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP ||
         err == ENAMETOOLONG || err == ENXIO || err == ENODEV;
}

// O_NONBLOCK: opening a FIFO or device never waits (they are refused after fstat anyway).
Result<UniqueFD> openAt(int dir_fd, const char* name) {
  // `dir_fd` matters only for a relative `name`; an absolute path ignores it.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Copied at once, because later library calls may change errno.
    const int err = errno;
    if (isMissing(err))
      return Fail(notFound());
    return Fail(Error(std::strerror(err)).Wrap("open file"));
  }
  return UniqueFD(fd);
}

Result<struct stat> statFD(const UniqueFD& fd) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    return Fail(Error(std::strerror(errno)).Wrap("stat file"));
  return st;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> readAt(const UniqueFD& fd, char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset and leaves the file position alone, so sniffing the start does
    // not disturb the reads of the body. It may return less than asked, hence the loop.
    const ssize_t n =
        ::pread(fd.Get(), data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(Error(std::strerror(errno)).Wrap("read file"));
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// One entity-tag of an If-Match / If-None-Match list, or "*".
struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes; "*" for the wildcard
};

// Parses a comma-separated list of entity-tags; stops at the first malformed element.
std::vector<EntityTag> parseTagList(std::string_view list) {
  // `W/"a", "b"` gives a weak "a" and a strong "b", quotes included. The tags are views into
  // `list`, so its text must outlive them.
  std::vector<EntityTag> tags;
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) {
      list.remove_prefix(1);
    }
    if (list.empty())
      break;
    if (list.front() == '*') {
      tags.push_back({false, "*"});
      list.remove_prefix(1);
      continue;
    }
    EntityTag tag;
    if (list.starts_with("W/")) {
      tag.weak = true;
      list.remove_prefix(2);
    }
    // What was parsed before the malformed element is kept and can still match.
    if (list.empty() || list.front() != '"')
      break;
    // Searches for the closing quote and not for a comma, so a comma inside a tag belongs to the
    // tag.
    const auto close = list.find('"', 1);
    if (close == std::string_view::npos)
      break;
    tag.opaque = list.substr(0, close + 1);
    tags.push_back(tag);
    list.remove_prefix(close + 1);
  }
  return tags;
}

// All values of a list header, joined as one list.
std::string headerList(const http::RequestHeader& req, bhttp::field field) {
  // A list header may be sent on several lines, which mean the same as one line joined with
  // commas.
  std::string joined;
  for (const std::string_view v : req.values(field)) {
    if (!joined.empty())
      joined.push_back(',');
    joined.append(v);
  }
  return joined;
}

// Weak comparison (If-None-Match) ignores "W/"; strong comparison (If-Match, If-Range) needs
// both tags strong. Our own tag is always strong.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
  for (const auto& tag : parseTagList(list)) {
    if (tag.opaque == "*")
      return true;
    if (strong && tag.weak)
      continue;
    if (tag.opaque == etag)
      return true;
  }
  return false;
}

// What the validators of the request decide before any body is chosen.
enum class Precondition { kProceed, kNotModified, kFailed };

struct Validators {
  std::string etag;
  std::optional<std::int64_t> modified;  // whole seconds; absent for an unknown (epoch) time
};

Precondition checkPreconditions(const http::RequestHeader& req, const Validators& v) {
  // The order of RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since, If-None-Match,
  // If-Modified-Since; a present list header silences the date header after it.
  if (req.count(bhttp::field::if_match) > 0) {
    if (!listMatches(headerList(req, bhttp::field::if_match), v.etag, true))
      return Precondition::kFailed;
  } else if (auto since = ParseHTTPDate(view(req[bhttp::field::if_unmodified_since]))) {
    // With an unknown file time the date condition is passed over and the request goes on.
    if (v.modified && *v.modified > *since)
      return Precondition::kFailed;
  }
  if (req.count(bhttp::field::if_none_match) > 0) {
    if (listMatches(headerList(req, bhttp::field::if_none_match), v.etag, false)) {
      return Precondition::kNotModified;
    }
  } else if (auto since = ParseHTTPDate(view(req[bhttp::field::if_modified_since]))) {
    // Both sides are whole seconds, since HTTP dates have no fractions, so an unchanged file
    // compares equal and counts as not modified.
    if (v.modified && *v.modified <= *since)
      return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// If-Range: the range applies only while the representation is the one the client holds.
bool ifRangeHolds(const http::RequestHeader& req, const Validators& v) {
  const auto it = req.find(bhttp::field::if_range);
  if (it == req.end())
    return true;
  const std::string_view value = view(it->value());
  // A quote or "W/" marks an entity-tag; a date starts with a day name, and even "Wed" has no "/"
  // after its W.
  if (value.starts_with("\"") || value.starts_with("W/")) {
    const auto tags = parseTagList(value);
    // Exactly one strong tag is accepted, because joining a part to what the client holds needs
    // identical bytes.
    return tags.size() == 1 && !tags.front().weak && tags.front().opaque == v.etag;
  }
  const auto date = ParseHTTPDate(value);
  // The date must be equal, not just later: any other date belongs to a different state of the
  // file, and the whole file is sent.
  return date && v.modified && *date == *v.modified;
}

Result<std::string> newBoundary() {
  // 16 random bytes become 32 hex digits. The file is not searched for the boundary; its
  // randomness is what keeps it from turning up in the content.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("multipart boundary: random source failed");
  }
  return text::EncodeHex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// A name whose last part before the extension is a content hash ("app.3f9c2a1b7d4e.css"): its
// content never changes under that name, so caches may keep it for a year without asking again.
bool isContentHashed(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const auto ext = name.rfind('.');
  // Needs a character before the extension; with `ext` at 0 the `ext - 1` below would wrap around.
  if (ext == std::string_view::npos || ext == 0)
    return false;
  const auto dot = name.rfind('.', ext - 1);
  if (dot == std::string_view::npos)
    return false;
  // In "app.3f9c2a1b7d4e.css" the dots are at 3 and 16, which gives 12 characters from position 4.
  // In "app.min.css" the part is "min", too short to count.
  const auto hash = name.substr(dot + 1, ext - dot - 1);
  return hash.size() >= 8 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sent with full, partial and not-modified answers for hashed names; for other names this handler
// sets no Cache-Control.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The body as a sequence of literal texts and slices of the content.
struct Piece {
  std::string text;  // sent when `length` is 0
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Removes what this handler set, so that an error answered by the error handler is not
// labelled as the file.
void clearHeaders(http::ResponseWriter& w) {
  auto& h = w.Header();
  // Has to name every header that serveFile sets for a file body; one added there must be added
  // here too.
  for (const auto field : {bhttp::field::content_type,
                           bhttp::field::content_length,
                           bhttp::field::content_range,
                           bhttp::field::accept_ranges,
                           bhttp::field::last_modified,
                           bhttp::field::etag,
                           bhttp::field::cache_control}) {
    h.erase(field);
  }
  w.SetStatus(200);
}

// One answer's content: its name (for the type and the cache lifetime), its validators, and its
// bytes, either in an open file (read in pieces while they are written) or in memory.
struct Representation {
  std::string_view name;
  std::uint64_t size = 0;
  Validators validators;
  const UniqueFD* fd = nullptr;  // null: `bytes` holds the content
  std::string_view bytes;
};

asio::awaitable<Result<void>> writeBody(http::ResponseWriter& w,
                                        const Representation& rep,
                                        const std::vector<Piece>& pieces) {
  std::string buffer;
  if (rep.fd != nullptr) {
    std::uint64_t largest = 0;
    for (const auto& p : pieces)
      largest = std::max(largest, p.length);
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(largest, kChunkSize)));
  }

  for (const auto& piece : pieces) {
    if (piece.length == 0) {
      auto written = co_await w.Write(piece.text);
      if (!written)
        co_return written;
      continue;
    }
    std::uint64_t offset = piece.offset;
    std::uint64_t left = piece.length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkSize));
      std::string_view chunk;
      if (rep.fd == nullptr) {
        chunk = rep.bytes.substr(static_cast<std::size_t>(offset), want);
      } else {
        auto got = readAt(*rep.fd, buffer.data(), want, offset);
        if (!got || *got < want) {
          // The file failed or shrank under us: the promised length cannot be kept.
          Error err = got ? Error("read file: file shrank while being served") : got.error();
          if (w.Committed()) {
            w.Abort();
          } else {
            clearHeaders(w);
          }
          co_return Fail(std::move(err));
        }
        chunk = std::string_view(buffer.data(), want);
      }
      auto written = co_await w.Write(chunk);
      if (!written)
        co_return written;
      offset += want;
      left -= want;
    }
  }
  co_return co_await w.Finish();
}

// The type by extension, else by the first bytes.
Result<std::string> contentType(const Representation& rep) {
  std::string type(ContentTypeByExtension(rep.name));
  if (!type.empty())
    return type;
  if (rep.fd == nullptr)
    return std::string(SniffContentType(rep.bytes));
  std::array<char, kSniffLength> head{};
  auto got = readAt(*rep.fd, head.data(), head.size(), 0);
  if (!got)
    return Fail(got.error());
  return std::string(SniffContentType(std::string_view(head.data(), *got)));
}

asio::awaitable<Result<void>> serveRepresentation(http::Context& ctx, const Representation& rep) {
  auto& w = ctx.Response();
  const auto& req = ctx.Request();
  const auto size = rep.size;
  const Validators& v = rep.validators;

  const bool immutable = isContentHashed(rep.name);
  switch (checkPreconditions(req, v)) {
    case Precondition::kFailed:
      co_return Fail(Error::HTTP(412, "Precondition Failed"));
    case Precondition::kNotModified:
      w.SetStatus(304);
      if (immutable)
        w.Header().set(bhttp::field::cache_control, kImmutable);
      w.Header().set(bhttp::field::etag, v.etag);
      if (v.modified)
        w.Header().set(bhttp::field::last_modified, FormatHTTPDate(*v.modified));
      co_return co_await w.Finish();
    case Precondition::kProceed:
      break;
  }

  auto type = contentType(rep);
  if (!type)
    co_return Fail(type.error());
  const std::string& content_type = *type;

  RangeRequest ranges;
  if (const auto it = req.find(bhttp::field::range); it != req.end() && ifRangeHolds(req, v)) {
    ranges = ParseRange(view(it->value()), size);
  }
  if (ranges.kind == RangeRequest::Kind::kUnsatisfiable) {
    // Kept on the error answer: it tells the client the size it may ask within.
    w.Header().set(bhttp::field::content_range, fmt::format("bytes */{}", size));
    co_return Fail(Error::HTTP(416, "Requested Range Not Satisfiable"));
  }

  auto& h = w.Header();
  if (immutable)
    h.set(bhttp::field::cache_control, kImmutable);
  h.set(bhttp::field::accept_ranges, "bytes");
  if (v.modified)
    h.set(bhttp::field::last_modified, FormatHTTPDate(*v.modified));
  h.set(bhttp::field::etag, v.etag);

  std::vector<Piece> pieces;
  std::uint64_t length = 0;
  if (ranges.kind == RangeRequest::Kind::kIgnore) {
    h.set(bhttp::field::content_type, content_type);
    pieces.push_back({{}, 0, size});
    length = size;
  } else if (ranges.ranges.size() == 1) {
    const auto& r = ranges.ranges.front();
    w.SetStatus(206);
    h.set(bhttp::field::content_type, content_type);
    h.set(bhttp::field::content_range,
          fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    pieces.push_back({{}, r.start, r.length});
    length = r.length;
  } else {
    auto boundary = newBoundary();
    if (!boundary) {
      clearHeaders(w);
      co_return Fail(boundary.error());
    }
    w.SetStatus(206);
    h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + *boundary);
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
      const auto& r = ranges.ranges[i];
      Piece part_header{
          fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}"
                      "\r\n\r\n",
                      i == 0 ? "" : "\r\n",
                      *boundary,
                      content_type,
                      r.start,
                      r.start + r.length - 1,
                      size)};
      length += part_header.text.size() + r.length;
      pieces.push_back(std::move(part_header));
      pieces.push_back({{}, r.start, r.length});
    }
    Piece closing{fmt::format("\r\n--{}--\r\n", *boundary)};
    length += closing.text.size();
    pieces.push_back(std::move(closing));
  }
  h.set(bhttp::field::content_length, std::to_string(length));

  // HEAD: the same header, no body to read.
  if (ctx.Method() == "HEAD")
    co_return co_await w.Finish();
  co_return co_await writeBody(w, rep, pieces);
}

// The name inside the served tree that the request path asks for after `prefix`: "" for the
// tree's root. A bad escape is a plain error; a name that would leave the tree is 404.
Result<std::string> requestedName(std::string_view prefix, const http::Context& ctx) {
  std::string_view rest = ctx.EscapedPath();
  if (rest.starts_with(prefix))
    rest.remove_prefix(prefix.size());

  auto unescaped = PathUnescape(rest);
  if (!unescaped)
    return Fail(unescaped.error().Wrap("failed to unescape path variable"));
  std::string_view name = *unescaped;
  if (name.starts_with('/'))
    name.remove_prefix(1);
  auto cleaned = CleanInside(name);
  if (!cleaned)
    return Fail(notFound());
  return std::move(*cleaned);
}

// A folder asked for without its trailing "/" is sent there, so that relative links inside it
// resolve against the folder.
asio::awaitable<Result<void>> redirectToFolder(http::Context& ctx) {
  std::string location = std::string(ctx.EscapedPath()) + "/";
  if (!ctx.RawQuery().empty())
    location += "?" + std::string(ctx.RawQuery());
  auto& w = ctx.Response();
  w.SetStatus(301);
  w.Header().set(bhttp::field::location, location);
  w.Header().set(bhttp::field::content_length, "0");
  co_return co_await w.Finish();
}

asio::awaitable<Result<void>> serveFolder(std::shared_ptr<const Settings> settings,
                                          http::Context& ctx) {
  auto cleaned = requestedName(settings->prefix, ctx);
  if (!cleaned)
    co_return Fail(cleaned.error());

  const std::string full = cleaned->empty() ? settings->root : settings->root + "/" + *cleaned;
  auto fd = openAt(AT_FDCWD, full.c_str());
  if (!fd)
    co_return Fail(fd.error());
  auto st = statFD(*fd);
  if (!st)
    co_return Fail(st.error());

  std::string file_name = *cleaned;
  if (S_ISDIR(st->st_mode)) {
    if (!ctx.EscapedPath().ends_with('/'))
      co_return co_await redirectToFolder(ctx);
    auto index = openAt(fd->Get(), "index.html");
    if (!index)
      co_return Fail(index.error());
    st = statFD(*index);
    if (!st)
      co_return Fail(st.error());
    fd = std::move(index);
    file_name = "index.html";
  }
  if (!S_ISREG(st->st_mode))
    co_return Fail(notFound());

  Representation rep;
  rep.name = file_name;
  rep.size = static_cast<std::uint64_t>(st->st_size);
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
  rep.validators.etag =
      fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(mtime_ns), rep.size);
  if (st->st_mtim.tv_sec != 0)
    rep.validators.modified = st->st_mtim.tv_sec;
  rep.fd = &*fd;
  co_return co_await serveRepresentation(ctx, rep);
}

// An embedded file with the validators it is answered with, made once.
struct EmbeddedEntry {
  const EmbeddedFile* file = nullptr;
  Validators validators;
};

struct EmbeddedSettings {
  std::map<std::string, EmbeddedEntry, std::less<>> files;
  std::string prefix;
};

// The content's own hash: two builds of the same bytes give the same tag, whatever the times.
std::string contentTag(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only an OpenSSL without SHA-256 gets here; the size still tells most changes apart.
    return fmt::format("\"size-{:x}\"", data.size());
  }
  const std::string hex = text::EncodeHex(
      {reinterpret_cast<const char*>(digest.data()), std::min<std::size_t>(length, 8)});
  return "\"" + hex + "\"";
}

// A name with a file under it: the embedded tree knows folders only by the names inside them.
bool isEmbeddedFolder(const EmbeddedSettings& s, std::string_view name) {
  if (name.empty())
    return true;
  const std::string inside = std::string(name) + "/";
  const auto it = s.files.lower_bound(inside);
  return it != s.files.end() && std::string_view(it->first).starts_with(inside);
}

asio::awaitable<Result<void>> serveEmbedded(std::shared_ptr<const EmbeddedSettings> settings,
                                            http::Context& ctx) {
  auto cleaned = requestedName(settings->prefix, ctx);
  if (!cleaned)
    co_return Fail(cleaned.error());

  auto it = settings->files.find(*cleaned);
  if (it == settings->files.end()) {
    if (!isEmbeddedFolder(*settings, *cleaned))
      co_return Fail(notFound());
    if (!ctx.EscapedPath().ends_with('/'))
      co_return co_await redirectToFolder(ctx);
    it = settings->files.find(cleaned->empty() ? std::string("index.html")
                                               : *cleaned + "/index.html");
    if (it == settings->files.end())
      co_return Fail(notFound());
  }

  const EmbeddedEntry& entry = it->second;
  Representation rep;
  rep.name = entry.file->name;
  rep.size = entry.file->data.size();
  rep.validators = entry.validators;
  rep.bytes = entry.file->data;
  co_return co_await serveRepresentation(ctx, rep);
}

}  // namespace

http::Handler StaticFiles(std::filesystem::path root, std::string prefix) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(root, ec);
  std::string root_text = (ec ? root : absolute).lexically_normal().string();
  // "dir/" normalises with its trailing "/"; names are joined to the root with "/".
  while (root_text.size() > 1 && root_text.ends_with('/'))
    root_text.pop_back();
  auto settings =
      std::make_shared<const Settings>(Settings{std::move(root_text), std::move(prefix)});
  return [settings](http::Context& ctx) { return serveFolder(settings, ctx); };
}

http::Handler EmbeddedFiles(std::span<const EmbeddedFile> files, std::string prefix) {
  auto settings = std::make_shared<EmbeddedSettings>();
  settings->prefix = std::move(prefix);
  for (const EmbeddedFile& file : files) {
    EmbeddedEntry entry{&file, {contentTag(file.data), std::nullopt}};
    if (file.modified > 0)
      entry.validators.modified = file.modified;
    settings->files.insert_or_assign(std::string(file.name), std::move(entry));
  }
  return [settings = std::shared_ptr<const EmbeddedSettings>(std::move(settings))](
             http::Context& ctx) { return serveEmbedded(settings, ctx); };
}

}  // namespace tessary::files

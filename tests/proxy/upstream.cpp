/*
 * Serves canned HTTP/1.1 answers on a loopback port, with one thread blocking in accept and one
 * more thread per connection. Each connection thread reads a request to its end, counting and
 * hashing the body, then picks the reply by the path before the "?" and loops while the connection
 * is kept alive. The mutex guards the descriptor list and the release flag, and the condition
 * variable wakes replies that wait for Release or Stop. Stop unblocks threads by shutting sockets
 * down, then joins the accept thread before the connection threads.
 */
#include "upstream.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

namespace tessary::proxytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Blocks until all of the data is written. A failed write throws, which unwinds out of serve's
// request loop and so closes the connection.
void writeAll(tcp::socket& s, std::string_view data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

// Frames data as one HTTP chunk with a hex length: "first" goes out as "5\r\nfirst\r\n". Data must
// not be empty, because a zero-length chunk marks the end of the body. The 20 bytes hold 16 hex
// digits, CRLF and the terminating NUL.
void writeChunk(tcp::socket& s, std::string_view data) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  writeAll(s, std::string_view(size, static_cast<std::size_t>(n)));
  writeAll(s, data);
  writeAll(s, "\r\n");
}

// Returns the raw value of the first matching key, without percent-decoding. For
// "/download?n=5&chunked=1", key "n" gives "5". A missing key and a key without "=" both give "",
// which std::stoull rejects by throwing, so a path that needs a number then closes the connection
// unanswered.
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return "";
  }
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// Port 0 lets the system pick a free port, so the real number is read back from the bound socket.
// The accept thread starts last, once the members it uses are ready.
Upstream::Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Upstream::~Upstream() {
  Stop();
}

// The flag is never reset, so one call also lets later requests pass their wait without blocking.
void Upstream::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// The atomic exchange lets only the first call do the work, so the destructor can follow an
// explicit Stop.
void Upstream::Stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  // Wake the blocking accept by shutting the listening socket down.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  {
    // The stop flag is set before this lock is taken, so a waiter under the mutex either sees it
    // or is already asleep when notified. The lock must end before the joins below, since each
    // connection thread takes it on its way out.
    std::lock_guard lock(mu_);
    for (int fd : fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    released_ = true;
    cv_.notify_all();
  }
  // Only the accept thread adds to the thread list, so once it is joined the list can be walked
  // without the lock.
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  for (auto& t : threads_) {
    t.join();
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void Upstream::acceptLoop() {
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec || stopped_) {
      return;
    }
    accepted_.fetch_add(1);
    std::lock_guard lock(mu_);
    // The descriptor is recorded before the socket is moved into the new thread, so it is listed
    // before that thread can erase it.
    fds_.push_back(sock.native_handle());
    threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
  }
}

void Upstream::serve(tcp::socket sock) {
  // Forget the descriptor before the socket closes, so Stop never shuts down a reused number.
  struct Forget {
    Upstream* self;
    int fd;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      std::erase(self->fds_, fd);
    }
  } forget{this, sock.native_handle()};
  // Lives across requests: bytes read beyond the end of one request stay here and begin the next.
  beast::flat_buffer buf;
  bool dropNext = false;
  auto tmp = std::make_unique<char[]>(64 * 1024);
  try {
    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      // Beast's default limits would refuse large uploads and long field lists. The body passes
      // through a fixed buffer, so its size does not add to memory use.
      parser.body_limit(boost::none);
      parser.header_limit(1024 * 1024);
      boost::system::error_code ec;
      bhttp::read_header(sock, buf, parser, ec);
      if (ec) {
        return;
      }
      auto& req = parser.get();
      // Counted before the body is read, because a chunked request's trailers are added to this
      // same field list. The echo reply uses the count to place its trailer marker.
      std::size_t headerFields = static_cast<std::size_t>(std::distance(req.begin(), req.end()));
      std::uint64_t length = 0;
      Hash hash;
      while (!parser.is_done()) {
        // The parser advances the pointer and lowers the size as it fills the buffer, so both are
        // reset for each round. A full buffer is reported as need_buffer, which is no failure
        // here.
        req.body().data = tmp.get();
        req.body().size = 64 * 1024;
        bhttp::read(sock, buf, parser, ec);
        if (ec == bhttp::error::need_buffer) {
          ec = {};
        }
        // The size now holds the space left over. A 100000-byte body gives 65536 on the first
        // round and 34464 on the second.
        std::size_t got = 64 * 1024 - req.body().size;
        length += got;
        hash.Add(tmp.get(), got);
        if (ec) {
          return;
        }
      }
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      bool keepAlive = req.keep_alive();

      if (path == "/close-before-head" || dropNext) {
        return;
      }
      if (path == "/drop-next") {
        // Answers, keeps the connection open, then drops it when the next request comes.
        dropNext = true;
        writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept");
        continue;
      }
      if (path == "/upgrade") {
        writeAll(sock,
                 "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"
                 "hello");
        // Bytes the client sent right after its request are already in `buf`.
        if (buf.size() > 0) {
          // Copied out before consume drops it. The loop below reads straight from the socket and
          // would never see these bytes.
          std::string early(static_cast<const char*>(buf.data().data()), buf.size());
          buf.consume(buf.size());
          writeAll(sock, early);
        }
        for (;;) {
          std::size_t n = sock.read_some(asio::buffer(tmp.get(), 64 * 1024), ec);
          if (ec) {
            return;
          }
          writeAll(sock, std::string_view(tmp.get(), n));
        }
      }
      if (path == "/cut") {
        writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        writeAll(sock, std::string(100, 'x'));
        return;
      }
      if (path == "/never") {
        std::unique_lock lock(mu_);
        // Waits on the stop flag, not the release flag, so Release leaves this request hanging.
        cv_.wait(lock, [this] { return stopped_.load(); });
        return;
      }
      if (path == "/hold") {
        // No return here: after the wait the path matches none of the branches below and reaches
        // the echo reply.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
      }
      if (path == "/slow") {
        writeAll(sock, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        writeChunk(sock, "first");
        {
          // The inner scope gives the mutex back before the next write, so a slow client cannot
          // hold up other threads.
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return released_; });
        }
        writeChunk(sock, "second");
        writeAll(sock, "0\r\n\r\n");
      } else if (path == "/trickle") {
        const std::uint64_t n = std::stoull(queryValue(target, "n"));
        const std::uint64_t k = std::stoull(queryValue(target, "k"));
        writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
        for (std::uint64_t i = 0; i < k; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          const char b = PatternByte(i);
          writeAll(sock, std::string_view(&b, 1));
        }
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return released_; });
        }
        std::string rest;
        // Continues the pattern where the single bytes ended: n=10 and k=3 send "abc", wait, then
        // send "defghij".
        for (std::uint64_t i = k; i < n; ++i) {
          rest.push_back(PatternByte(i));
        }
        writeAll(sock, rest);
      } else if (path == "/many-fields") {
        const std::size_t n = std::stoull(queryValue(target, "n"));
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (std::size_t i = 0; i < n; ++i) {
          head += "X-Field-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
        }
        writeAll(sock, head + "Content-Length: 2\r\n\r\nok");
      } else if (path == "/trailers") {
        writeAll(sock,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n");
        writeChunk(sock, "abc");
        writeAll(sock, "0\r\nX-Checksum: 900150983cd24fb0\r\n\r\n");
      } else if (path == "/no-content") {
        // Bodiless answers that still name a length (a 304 may give the full answer's).
        writeAll(sock, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nX-Answer: 204\r\n\r\n");
      } else if (path == "/not-modified") {
        writeAll(sock, "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\nETag: \"v1\"\r\n\r\n");
      } else if (path == "/gzip-chunked") {
        // A body compressed for the transfer: the chunks carry gzip bytes.
        writeAll(sock, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
        // "G" is not a hex digit, so the \x8b escape ends before it and the chunk is 4 bytes.
        writeChunk(sock, "\x1f\x8bGZ");
        writeAll(sock, "0\r\n\r\n");
      } else if (path == "/cookies") {
        writeAll(sock,
                 "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2; Path=/\r\n"
                 "Set-Cookie: c=3; HttpOnly\r\nContent-Length: 2\r\n\r\nok");
      } else if (path == "/redirect") {
        writeAll(sock,
                 "HTTP/1.1 302 Found\r\nLocation: /elsewhere?x=1\r\n"
                 "Set-Cookie: sid=xyz; Path=/; HttpOnly\r\nContent-Length: 0\r\n\r\n");
      } else if (path == "/download") {
        std::uint64_t n = std::stoull(queryValue(target, "n"));
        bool chunked = queryValue(target, "chunked") == "1";
        if (chunked) {
          writeAll(sock, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        } else {
          writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
        }
        std::uint64_t sent = 0;
        while (sent < n) {
          // For n=150000 the pieces are 65536, 65536 and 18928 bytes.
          std::size_t piece =
              static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, n - sent));
          for (std::size_t i = 0; i < piece; ++i) {
            // Indexed by the offset in the whole body, so the content is the same however it is
            // cut or framed.
            tmp[i] = PatternByte(sent + i);
          }
          if (chunked) {
            writeChunk(sock, std::string_view(tmp.get(), piece));
          } else {
            writeAll(sock, std::string_view(tmp.get(), piece));
          }
          sent += piece;
        }
        if (chunked) {
          writeAll(sock, "0\r\n\r\n");
        }
      } else {
        std::string body;
        body += std::string(req.method_string()) + " " + target + "\n";
        std::size_t i = 0;
        for (const auto& f : req) {
          if (i++ == headerFields) {
            body += "-- trailers\n";
          }
          body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        }
        body += "body-length: " + std::to_string(length) + "\n";
        body += "body-hash: " + std::to_string(hash.h) + "\n";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        // A HEAD answer carries the Content-Length of the body but not the body itself, as the
        // client would take those bytes for the next response.
        writeAll(sock, req.method() == bhttp::verb::head ? head : head + body);
      }
      if (!keepAlive) {
        return;
      }
    }
  } catch (const std::exception&) {
    // The peer went away mid-answer; nothing to do for a test server.
  }
}

}  // namespace tessary::proxytest

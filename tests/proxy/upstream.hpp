#pragma once

// A small shop stand-in for proxy tests: a blocking HTTP/1.1 server on 127.0.0.1 with one thread
// per connection and a fixed set of behaviours chosen by path.
//
//   /echo...            200, body lists what arrived: request line, fields, body length and hash
//   /download?n=N       N pattern bytes with a Content-Length; /download?n=N&chunked=1 chunked
//   /slow               chunked: "first", then waits for Release(), then "second"
//   /hold               waits for Release(), then answers as /echo
//   /upgrade            101 to "echo", sends "hello", then echoes raw bytes until EOF
//   /cut                Content-Length 1000, sends 100 bytes and closes
//   /never              reads the request and never answers (until Stop)
//   /trickle?n=N&k=K    Content-Length N: K bytes one at a time a few ms apart, then waits for
//                       Release(), then the rest
//   /many-fields?n=N    200 with N fields X-Field-<i> (distinct names) and the body "ok"
//   /trailers           chunked body "abc" with the trailer X-Checksum: 900150983cd24fb0
//   /cookies            200 with three Set-Cookie fields
//   /redirect           302 with Location and Set-Cookie
//   /no-content         204 with "Content-Length: 0"; /not-modified 304 with "Content-Length: 1234"
//   /gzip-chunked       "Transfer-Encoding: gzip, chunked", one chunk of 4 (gzip) bytes
//   /close-before-head  reads the request and closes without answering
//   /drop-next          answers, then closes the connection when its next request arrives

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessary::proxytest {

/// Pattern byte i of /download bodies.
inline char PatternByte(std::uint64_t i) {
  return static_cast<char>('a' + i % 23);
}

/// FNV-1a over a byte stream, fed piece by piece.
struct Hash {
  std::uint64_t h = 1469598103934665603ULL;
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    }
  }
};

class Upstream {
 public:
  Upstream();
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  [[nodiscard]] unsigned short Port() const { return port_; }
  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Connections accepted so far.
  [[nodiscard]] std::size_t Accepted() const { return accepted_.load(); }
  /// Lets every /slow answer send its second piece.
  void Release();
  /// Stops listening and closes every connection.
  void Stop();

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket sock);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> fds_;  // open connections, shut down on Stop
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace tessary::proxytest

// End to end: a client socket -> the in-process server with the request-id and recovery stages ->
// the proxy -> the test upstream, all on 127.0.0.1.

#include "proxy/proxy.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "app/dispatch.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "metrics/registry.hpp"
#include "metrics/samples.hpp"
#include "metrics/server_metrics.hpp"
#include "middleware/http.hpp"
#include "upstream.hpp"

namespace tessary::proxytest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// Log lines collected from the logger handed to the proxy and the dispatcher.
class CapturedLog {
 public:
  CapturedLog() : logger_([this](std::string_view line) { add(line); }) {}

  log::Logger& logger() { return logger_; }

  /// The "msg" of every line, in order.
  std::vector<std::string> Messages() {
    // Flush comes before the lock, because add() takes the same non-recursive mutex. If a flush
    // delivered lines while this thread held it, neither side could go on.
    logger_.Flush();
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // as_object(), at() and as_string() throw when a line is not a JSON object with a string
      // "msg", so a malformed log line fails the test instead of being skipped.
      out.emplace_back(boost::json::parse(l).as_object().at("msg").as_string());
    }
    return out;
  }
  std::vector<std::string> Lines() {
    logger_.Flush();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after the mutex and the vector its callback writes to, and
  // destroyed before them.
  log::Logger logger_;
};

// Matches by prefix, so a short prefix takes in longer messages too: "route dispatch" also counts
// "route dispatch probe".
std::size_t countPrefix(const std::vector<std::string>& msgs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : msgs) {
    n += m.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

/// What came on a client connection, and whether the server closed it.
struct Arrived {
  std::string data;
  bool closed = false;
};

/// Reads from `s` until `enough(data)`, a close, or `limit`: a server that never answers fails
/// the test instead of hanging it.
Arrived readUntil(tcp::socket& s,
                  std::chrono::milliseconds limit,
                  const std::function<bool(std::string_view)>& enough) {
  Arrived got;
  // One deadline covers the whole read. Each poll gets only the time that is left, so a peer that
  // sends a byte now and then cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char b[16384];
  while (!enough(got.data)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    // The check on `left` must come first, as poll() takes a negative timeout to mean waiting
    // without end. Running out of time and a poll error both leave `closed` false, so callers can
    // tell a silent server from one that hung up.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    const ssize_t n = ::recv(s.native_handle(), b, sizeof b, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. What arrived before stays in `data`.
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.data.append(b, static_cast<std::size_t>(n));
  }
  return got;
}

/// An answer as far as it came.
struct Answer {
  unsigned status = 0;  // 0 until the head is whole
  std::string contentLength;
  std::string body;
  bool complete = false;
  std::vector<std::string> fieldNames;
};

// Parses whatever has arrived so far, from the start on every call, so it can serve as the stop
// condition of readUntil(). The error code is left unread because an unfinished answer is an
// ordinary input here: the result then has `complete` false and holds the part that was parsed. An
// answer that ends only with the close of the connection never counts as complete, since the
// parser is not told of the end.
Answer parseAnswer(std::string_view data) {
  bhttp::response_parser<bhttp::string_body> p;
  // Without eager parsing, put() would stop after the head and the body would stay empty.
  p.eager(true);
  p.body_limit(boost::none);
  // Raised from Beast's much smaller default, so that a head of a thousand fields fits.
  p.header_limit(1024 * 1024);
  boost::system::error_code ec;
  p.put(asio::buffer(data.data(), data.size()), ec);
  Answer a;
  if (p.is_header_done()) {
    a.status = p.get().result_int();
    a.contentLength = std::string(p.get()[bhttp::field::content_length]);
    for (const auto& f : p.get()) {
      a.fieldNames.emplace_back(f.name_string());
    }
  }
  a.body = p.get().body();
  a.complete = p.is_done();
  return a;
}

bool answerComplete(std::string_view data) {
  return parseAnswer(data).complete;
}

// ru_maxrss is the peak of the whole process, in KiB on Linux, and never falls. A difference
// between two calls therefore shows the highest point reached in between, even if the memory was
// given back since.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

/// A TLS server whose certificate (made fresh, self-signed, for 127.0.0.1) no system store
/// trusts. It answers 200 to anyone who completes the handshake.
class UntrustedTLSServer {
 public:
  // Port 0 lets the kernel pick a free port, which Port() reads back. The certificate is built
  // before the thread starts, so serve() never sees a TLS context without one.
  UntrustedTLSServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the signature is made with the certificate's own
    // key, which is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The TLS context took its own references to certificate and key in the two calls above, so
    // these calls release only the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept() return an error, on which
  // serve() leaves its loop. Without that, join() would wait for a connection that never comes.
  ~UntrustedTLSServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] int Handshakes() const { return handshakes_.load(); }

 private:
  void serve() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) {
        return;
      }
      asio::ssl::stream<tcp::socket&> s(sock, tls_);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        // A client that turns the certificate down fails the handshake here. The loop goes on to
        // the next connection and the counter stays as it was.
        continue;
      }
      handshakes_.fetch_add(1);
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      asio::write(
          s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

class ProxyTest : public ::testing::Test {
 protected:
  // Builds the chain of proxy handler, router and server, listens on a free port and starts two
  // threads on io_. To call it again within a test, call StopServer() first: it joins the old
  // threads and makes io_ usable again.
  void Start(const std::string& target, proxy::Options options = {}) {
    // Overrides any logger the test put into the options, so proxy, middleware and dispatcher all
    // write to log_, where the tests look for their lines.
    options.logger = &log_.logger();
    auto h = proxy::New(target, options);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = *h;
    // GET goes through the dispatcher, every other method through the pass-through, and errors
    // to the error handler, as the server routes them.
    auto router = std::make_unique<http::Router>();
    router->SetErrorHandler(middleware::HTTPErrorHandler(log_.logger()));
    router->Use(middleware::RequestID);
    router->Use(middleware::AccessLog(log_.logger()));
    router->Use(middleware::Recover(log_.logger()));
    router->AddCatchAll(
        "GET", app::GetDispatcher(app::GetRoutes{.proxy = handler_, .logger = &log_.logger()}));
    for (auto method : http::kPassThroughMethods) {
      router->AddCatchAll(method, app::PassThrough(handler_, &log_.logger()));
    }
    server_ = std::make_unique<http::Server>(io_.get_executor(), router->Handler());
    routers_.push_back(std::move(router));  // for as long as the server they served
    auto listened = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listened.has_value()) << listened.error().Message();
    // Spawned before the threads start, so that io_ has work: run() returns at once on a context
    // with nothing to do. The future is collected in StopServer().
    serving_ = asio::co_spawn(io_, server_->Serve(), asio::use_future);
    // Two threads run the one io_context, so handlers of different connections can run at the same
    // time.
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  // The server goes first, while the upstream can still finish exchanges that the shutdown waits
  // for.
  void TearDown() override {
    StopServer();
    upstream_.Stop();
  }

  // Works without a running server too: server_ is then null and threads_ empty, so only the stop
  // and restart of io_ are left. Tests that loop over cases rely on this, calling it before their
  // first Start().
  void StopServer() {
    if (server_) {
      // Shutdown() runs as a coroutine on io_, so the threads must still be running while this
      // thread waits for it. Stopping the context first would leave the future without a result
      // for good.
      auto done = asio::co_spawn(io_, server_->Shutdown(std::chrono::seconds(2)), asio::use_future);
      (void)done.get();
      (void)serving_.get();
    }
    // Pooled sockets belong to this io_context: let them go first.
    handler_.reset();
    // Makes run() return in both threads even if work is left. The server is destroyed only after
    // the joins, when no thread can be inside its code.
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
    server_.reset();
    // Clears the stopped state; otherwise run() in the threads of the next Start() would return at
    // once.
    io_.restart();
  }

  tcp::socket Connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    return s;
  }

  static void Send(tcp::socket& s, std::string_view data) {
    asio::write(s, asio::buffer(data.data(), data.size()));
  }

  // Blocks until the whole answer is in and throws on an error or an early close. Bytes read past
  // the answer stay in `buf`, so successive answers on one connection need the same buffer. The
  // body limit is lifted because Beast's default would refuse large bodies.
  static bhttp::response<bhttp::string_body> Read(tcp::socket& s, beast::flat_buffer& buf) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    bhttp::read(s, buf, p);
    return p.release();
  }

  // Opens a connection for this one request and closes it on return. Each field in `extraFields`
  // must end in CRLF, since the Connection line follows it directly. A test that passes a
  // Connection field of its own sends two of them.
  bhttp::response<bhttp::string_body> Get(std::string_view target,
                                          std::string_view extraFields = "") {
    auto s = Connect();
    Send(s,
         std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: front.example\r\n" +
             std::string(extraFields) + "Connection: close\r\n\r\n");
    beast::flat_buffer buf;
    return Read(s, buf);
  }

  /// The first log line from the `from`th on that holds `what`, waited for: the access line
  /// follows the answer.
  std::string LineWith(std::string_view what, std::size_t from = 0) {
    // At most 500 rounds of 10 ms, about 5 seconds, before giving up with an empty string. Pass
    // the line count taken before the request as `from`; otherwise a line of an earlier case can
    // match.
    for (int i = 0; i < 500; ++i) {
      const auto lines = log_.Lines();
      for (std::size_t k = from; k < lines.size(); ++k) {
        if (lines[k].find(what) != std::string::npos) {
          return lines[k];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // First among the members, so destroyed last: the proxy, the router and the server hold its
  // logger.
  CapturedLog log_;
  Upstream upstream_;
  asio::io_context io_;
  // Never run: client sockets use blocking calls only, and the context is just what they need to
  // be constructed.
  asio::io_context client_io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<proxy::Handler> handler_;
  std::vector<std::unique_ptr<http::Router>> routers_;
  std::unique_ptr<http::Server> server_;
  std::future<Result<void>> serving_;
};

TEST_F(ProxyTest, ForwardsWithRewrittenURLAndForwardingHeaders) {
  // The target has a path with a trailing slash and a query of its own, so both joins are put to
  // the test. "/base/" and "/echo/a%2Fb" must meet in a single slash, and "lang=en" goes before
  // the visitor's "x=1".
  Start(upstream_.URL() + "/base/?lang=en");
  auto res = Get("/echo/a%2Fb?x=1",
                 "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Proto: https\r\n"
                 "X-Forwarded-Host: spoofed.example\r\n");
  ASSERT_EQ(res.result_int(), 200u);
  const auto& body = res.body();
  // %2F stays encoded on the way to the shop. Decoded, it would turn one path segment into two.
  EXPECT_THAT(body, StartsWith("GET /base/echo/a%2Fb?lang=en&x=1\n"));
  // The shop sees the name the visitor used: it redirects any other name to its own domain.
  EXPECT_THAT(body, HasSubstr("\nHost: front.example\n"));
  EXPECT_THAT(body, HasSubstr("\nX-Forwarded-Host: front.example\n"));
  EXPECT_THAT(body, HasSubstr("\nX-Forwarded-Proto: https\n"));
  EXPECT_THAT(body, HasSubstr("\nX-Forwarded-For: 10.0.0.1, 127.0.0.1\n"));
  // The client sent no User-Agent, so the proxy must not supply one of its own.
  EXPECT_THAT(body, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(body, Not(HasSubstr("spoofed")));
  // Get() sends Connection: close, which concerns only the hop between client and server and must
  // stop there.
  EXPECT_THAT(body, Not(HasSubstr("Connection")));

  // The GET dispatcher probes both URL rules (matched against the decoded path) before it hands
  // the request to the shop.
  auto msgs = log_.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "route dispatch probe");
  EXPECT_THAT(log_.Lines()[0],
              HasSubstr(R"("method":"GET","path":"/echo/a/b","product_match":false,"product_id":0,)"
                        R"("product_slug":"","category_match":false,"category_id":0,)"
                        R"("category_slug":""})"));
  EXPECT_EQ(msgs[1], "route dispatch");
  EXPECT_THAT(log_.Lines()[1],
              HasSubstr(R"("owner":"prestashop","method":"GET","path":"/echo/a/b")"));
}

TEST_F(ProxyTest, NoAnswerIs502WithEmptyBodyAndOneLogLine) {
  struct Case {
    const char* name;
    std::string target;
    std::string path;
    const char* reason;
  };
  // Bound but never listening for the whole test: refused, and no other suite can take it.
  tcp::socket closed(client_io_, tcp::v4());
  closed.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto deadPort = closed.local_endpoint().port();
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(deadPort), "/echo", "connect"},
      {"closed before head", "", "/close-before-head", "EOF"},
      {"no scheme", "localhost:8080", "/echo", "unsupported protocol scheme \"localhost\""},
      // The test upstream speaks plain HTTP, so the handshake fails.
      {"tls failure", "https://127.0.0.1:" + std::to_string(upstream_.Port()), "/echo", "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    Start(c.target.empty() ? upstream_.URL() : c.target);
    // log_ lives through all the cases, so each one remembers where its own messages begin.
    auto before = log_.Messages().size();
    auto res = Get(c.path);
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res.body(), "");
    // The answer made for a failed exchange still carries the request id, by which it can be
    // matched to the log.
    EXPECT_FALSE(res["X-Request-Id"].empty());
    auto msgs = log_.Messages();
    std::vector<std::string> after(msgs.begin() + static_cast<long>(before), msgs.end());
    EXPECT_EQ(countPrefix(after, "http: proxy error: "), 1u);
    bool found = false;
    for (const auto& m : after) {
      // Prefix and reason must be in the same message; a reason found in some other line does not
      // count.
      found = found || (m.starts_with("http: proxy error: ") && m.find(c.reason) != m.npos);
    }
    EXPECT_TRUE(found) << c.reason;
    // The access log records the status that was sent. It is written after the answer went out,
    // so it may trail the client's read.
    std::string complete;
    for (int i = 0; i < 500 && complete.empty(); ++i) {
      auto lines = log_.Lines();
      for (std::size_t k = before; k < lines.size(); ++k) {
        if (lines[k].find("\"msg\":\"request complete\"") != std::string::npos) {
          complete = lines[k];
        }
      }
      if (complete.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_THAT(complete, HasSubstr("\"status\":502"));
  }
}

TEST_F(ProxyTest, UntrustedCertificateIsRefused) {
  UntrustedTLSServer shop;
  // The address matches the certificate's name, which leaves the unknown issuer as the reason for
  // refusal.
  Start("https://127.0.0.1:" + std::to_string(shop.Port()));
  auto res = Get("/echo");
  EXPECT_EQ(res.result_int(), 502u);
  // The client breaks off on seeing the certificate, before the server's side of the handshake can
  // finish. A count of 1 would mean that the proxy had accepted it and could have sent the
  // request.
  EXPECT_EQ(shop.Handshakes(), 0);
  EXPECT_EQ(countPrefix(log_.Messages(), "http: proxy error: tls: "), 1u);
}

TEST_F(ProxyTest, InvalidUpgradeProtocolIs502) {
  Start(upstream_.URL());
  // Byte 0xff cannot be part of a protocol name. The log must show it as the four characters \xff,
  // not as a raw byte. In this literal the escape ends at "p" only because "p" is not a hex digit;
  // a letter from a to f in its place would be taken into the number.
  auto res = Get("/upgrade", "Connection: Upgrade\r\nUpgrade: bad\xffproto\r\n");
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(countPrefix(log_.Messages(),
                        "http: proxy error: client tried to switch to invalid protocol "
                        "\"bad\\xffproto\""),
            1u);
}

TEST_F(ProxyTest, RedirectAndCookiesPassUnchanged) {
  Start(upstream_.URL());
  auto res = Get("/redirect");
  EXPECT_EQ(res.result_int(), 302u);
  EXPECT_EQ(res.reason(), "Found");
  EXPECT_EQ(res[bhttp::field::location], "/elsewhere?x=1");
  EXPECT_EQ(res[bhttp::field::set_cookie], "sid=xyz; Path=/; HttpOnly");

  res = Get("/cookies");
  ASSERT_EQ(res.result_int(), 200u);
  std::vector<std::string> cookies;
  // find() gives the first Set-Cookie, but from there the iterator runs over fields of any name,
  // hence the check inside. The cookies must arrive as three separate fields in their order,
  // because Set-Cookie values cannot be joined by commas.
  for (auto it = res.find(bhttp::field::set_cookie); it != res.end(); ++it) {
    if (it->name() == bhttp::field::set_cookie) {
      cookies.emplace_back(it->value());
    }
  }
  EXPECT_THAT(cookies, ::testing::ElementsAre("a=1", "b=2; Path=/", "c=3; HttpOnly"));
  // Ours first, the shop's after it.
  ASSERT_NE(res.begin(), res.end());
  EXPECT_EQ(res.begin()->name_string(), "X-Request-Id");
  EXPECT_EQ(res.body(), "ok");
}

TEST_F(ProxyTest, TrailersPassedOn) {
  Start(upstream_.URL());
  auto res = Get("/trailers", "Te: trailers\r\n");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "abc");
  // Beast's parser puts trailer fields among the fields of the message, so the trailer is looked
  // up like a header field.
  EXPECT_EQ(res["X-Checksum"], "900150983cd24fb0");

  // The client's Te: trailers reaches the shop; other Te values do not.
  auto echo = Get("/echo", "Te: trailers, deflate\r\n");
  EXPECT_THAT(echo.body(), HasSubstr("\nTe: trailers\n"));
}

TEST_F(ProxyTest, LargeBodiesStreamWithFlatMemory) {
  Start(upstream_.URL());
  // A whole multiple of the 64 KiB piece: 96 MiB is 1536 pieces. The loop below counts in pieces,
  // so any other size would send more than the Content-Length announces.
  constexpr std::uint64_t kSize = 96ull * 1024 * 1024;
  // Unused under AddressSanitizer, where the comparison at the end is compiled out.
  [[maybe_unused]] long before = maxRSSKiB();
  std::string piece(64 * 1024, '\0');

  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked upload" : "upload with a length");
    auto s = Connect();
    std::string head = "POST /echo HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(kSize) + "\r\n\r\n";
    Send(s, head);
    Hash hash;
    for (std::uint64_t sent = 0; sent < kSize; sent += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        // Each byte depends on its position in the whole body, so a lost, repeated or swapped
        // block changes the hash even when the length comes out right.
        piece[i] = PatternByte(sent + i);
      }
      hash.Add(piece.data(), piece.size());
      if (chunked) {
        // Chunk sizes are written in hex: 0x10000 is 65536, the size of a piece.
        Send(s, "10000\r\n");
        Send(s, piece);
        Send(s, "\r\n");
      } else {
        Send(s, piece);
      }
    }
    if (chunked) {
      Send(s, "0\r\n\r\n");
    }
    beast::flat_buffer buf;
    auto res = Read(s, buf);
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_THAT(res.body(), HasSubstr("body-length: " + std::to_string(kSize) + "\n"));
    // The upstream hashes what it received and reports the result, so the two ends are compared
    // without the body being kept anywhere.
    EXPECT_THAT(res.body(), HasSubstr("body-hash: " + std::to_string(hash.h) + "\n"));
  }

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked download" : "download with a length");
    auto s = Connect();
    Send(s,
         "GET /download?n=" + std::to_string(kSize) + (chunked ? "&chunked=1" : "") +
             " HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
    beast::flat_buffer buf;
    // With buffer_body the caller lends the parser a buffer for each read, so the client side does
    // not pile up the 96 MiB either. That matters because client, proxy and upstream share the
    // process whose memory is measured.
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    bhttp::read_header(s, buf, p);
    ASSERT_EQ(p.get().result_int(), 200u);
    if (!chunked) {
      EXPECT_EQ(p.get()[bhttp::field::content_length], std::to_string(kSize));
    }
    std::uint64_t got = 0;
    bool same = true;
    while (!p.is_done()) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      boost::system::error_code ec;
      bhttp::read(s, buf, p, ec);
      // need_buffer only says that the lent buffer is full. The next turn lends it again.
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      ASSERT_FALSE(ec) << ec.message();
      // After the read, `size` holds the room left over, so the difference is what was written:
      // with 65536 lent and 1536 left, 64000 bytes are new.
      std::size_t n = piece.size() - p.get().body().size;
      for (std::size_t i = 0; i < n && same; ++i) {
        same = piece[i] == PatternByte(got + i);
      }
      got += n;
    }
    EXPECT_EQ(got, kSize);
    EXPECT_TRUE(same);
  }

  // Four 96 MiB bodies went through; a copy of even one would show here. (AddressSanitizer keeps
  // freed blocks in quarantine, so the figure means nothing under it.)
#ifndef __SANITIZE_ADDRESS__
  long grownMiB = (maxRSSKiB() - before) / 1024;
  // Half the size of one body, so holding a single one in full would go over it, while the pieces
  // and socket buffers stay far below.
  EXPECT_LT(grownMiB, 48) << "max RSS grew by " << grownMiB << " MiB";
#endif
}

TEST_F(ProxyTest, StreamedAnswerReachesClientPieceByPiece) {
  Start(upstream_.URL());
  auto s = Connect();
  Send(s, "GET /slow HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
  std::string got;
  char b[4096];
  // The upstream holds "second" back until released: "first" must arrive before that.
  while (got.find("first") == std::string::npos) {
    std::size_t n = s.read_some(asio::buffer(b));
    got.append(b, n);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  // "second" cannot be here yet: the upstream waits for the Release() that follows. A proxy that
  // collected the answer before passing it on would hang in the loop above.
  EXPECT_THAT(got, Not(HasSubstr("second")));
  upstream_.Release();
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(b), ec);
    got.append(b, n);
    if (ec) {
      break;
    }
  }
  EXPECT_THAT(got, HasSubstr("second"));
  // The last chunk shows that the answer was ended properly and not just by the connection
  // closing.
  EXPECT_THAT(got, ::testing::EndsWith("0\r\n\r\n"));
}

TEST_F(ProxyTest, UpgradedConnectionEchoesBothWays) {
  Start(upstream_.URL());
  auto s = Connect();
  // Bytes right behind the request must reach the upstream once the switch is made.
  Send(s,
       "GET /upgrade HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
       "\r\nearly");
  std::string got;
  char b[4096];
  // "hello" is the upstream's greeting and "early" the echo of the bytes sent along with the
  // request, so both together prove that those bytes were not dropped at the switch.
  while (got.find("helloearly") == std::string::npos) {
    std::size_t n = s.read_some(asio::buffer(b));
    got.append(b, n);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("Upgrade: echo\r\n"));
  // The second message is far larger than the 4096-byte buffer and is sent in full before any of
  // the echo is read, so data is under way in both directions at once.
  for (const std::string& msg : {std::string("ping"), std::string(100000, 'z')}) {
    Send(s, msg);
    std::string echoed;
    while (echoed.size() < msg.size()) {
      std::size_t n = s.read_some(asio::buffer(b));
      echoed.append(b, n);
    }
    EXPECT_EQ(echoed, msg);
  }
}

TEST_F(ProxyTest, UpstreamFailureMidBodyCutsTheClientConnection) {
  Start(upstream_.URL());
  auto s = Connect();
  // No Connection: close is sent, so a connection that closes does so because the answer was cut
  // short.
  Send(s, "GET /cut HTTP/1.1\r\nHost: front.example\r\n\r\n");
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  boost::system::error_code ec;
  bhttp::read(s, buf, p, ec);
  // However much of it was sent, the client never sees a complete answer: the connection closes.
  EXPECT_FALSE(p.is_done());
  // partial_message means that the close came inside the answer, end_of_stream that it came before
  // any byte. Which of the two occurs depends on how much was passed on before the failure.
  EXPECT_TRUE(ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
      << ec.message();
  EXPECT_EQ(countPrefix(log_.Messages(), "proxy read error during body copy"), 1u);
}

TEST_F(ProxyTest, NoAnswerInTimeIs502OrGatewayTimeoutWhileOthersAreServed) {
  using std::chrono::milliseconds;
  // Takes connections and never answers, so the TLS handshake of a dial waits.
  tcp::acceptor mute(client_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Nothing ever calls accept(): the kernel completes the TCP connection from the backlog, so the
  // dial gets past connect and then waits for a TLS reply.
  mute.listen();
  struct Case {
    const char* name;
    std::string target;
    proxy::Options options;
    unsigned status;
    std::string reason;
    unsigned other;       // the status of another request meanwhile
    std::size_t reasons;  // lines with the reason: one per request that had no answer
  };
  const std::string mutePort = std::to_string(mute.local_endpoint().port());
  // In the first case both requests need a dial and both time out, hence two lines with the reason
  // and 502 for the other visitor as well. In the second only /never runs into the read timeout;
  // /echo is answered, which leaves one line.
  const Case cases[] = {
      {"no connection within the connect timeout",
       "https://127.0.0.1:" + mutePort,
       {.connectTimeout = milliseconds(300)},
       502,
       "http: proxy error: dial tcp 127.0.0.1:" + mutePort + ": i/o timeout",
       502,
       2},
      {"no answer head within the read timeout",
       upstream_.URL(),
       {.readTimeout = milliseconds(300)},
       504,
       "http: proxy error: timeout awaiting response headers",
       200,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    // The fixture's router keeps the proxy, which counts into the registry, until the fixture
    // goes: registries of the whole program outlive it.
    static std::deque<metrics::Registry> registries;
    // A deque does not move its elements when it grows at the end, so references to the registries
    // of earlier cases stay valid.
    metrics::Registry& registry = registries.emplace_back();
    proxy::Options options = c.options;
    options.metrics = metrics::ProxyMetrics::Register(registry);
    Start(c.target, options);
    const auto before = log_.Lines().size();
    auto waiting = Connect();
    Send(waiting, "GET /never HTTP/1.1\r\nHost: front.example\r\n\r\n");
    // Another visitor, on a connection of its own, is answered meanwhile.
    {
      auto other = Connect();
      Send(other, "GET /echo HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
      const Answer answer =
          parseAnswer(readUntil(other, std::chrono::seconds(10), answerComplete).data);
      EXPECT_TRUE(answer.complete);
      EXPECT_EQ(answer.status, c.other);
    }
    auto got = readUntil(waiting, std::chrono::seconds(10), answerComplete);
    const Answer answer = parseAnswer(got.data);
    ASSERT_TRUE(answer.complete) << got.data;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
    const auto lines = log_.Lines();
    std::size_t reasons = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
      reasons += lines[i].find(c.reason) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reasons, c.reasons) << ::testing::PrintToString(lines);
    // In the access line path and status stand side by side, which ties the status to /never and
    // not to the /echo request logged near it.
    EXPECT_THAT(LineWith("\"path\":\"/never\",\"status\":" + std::to_string(c.status), before),
                HasSubstr("request complete"));
    // Counted under the code the client got.
    const std::string exposed = registry.Expose();
    const auto counted = [&exposed](unsigned code) {
      return metricstest::Sample(
          exposed, "tessary_proxy_error_answers_total{code=\"" + std::to_string(code) + "\"}");
    };
    EXPECT_EQ(counted(c.status), static_cast<double>(c.reasons));
    // The other code must stay at zero. A connect timeout counts as 502 and a read timeout as 504,
    // and neither may show up under both.
    EXPECT_EQ(counted(c.status == 504 ? 502 : 504), 0.0);
  }
}

TEST_F(ProxyTest, AnswerWithALengthStreamsAsItArrives) {
  Start(upstream_.URL());
  auto s = Connect();
  // The upstream sends the head and 5 bytes one by one, then holds the rest until released.
  Send(s, "GET /trickle?n=100000&k=5 HTTP/1.1\r\nHost: front.example\r\n\r\n");
  // Stops as soon as five body bytes have been parsed. Waiting for a complete answer would run
  // into the limit, as the upstream holds the other 99995 bytes.
  auto got = readUntil(s, std::chrono::seconds(10), [](std::string_view d) {
    return parseAnswer(d).body.size() >= 5;
  });
  const Answer first = parseAnswer(got.data);
  ASSERT_EQ(first.status, 200u) << "nothing of the answer before the upstream sent the rest";
  EXPECT_EQ(first.contentLength, "100000");
  EXPECT_EQ(first.body, "abcde");
  upstream_.Release();
  // The second readUntil() starts with empty data, so the predicate puts the first part in front
  // before it parses. The rest alone has no head and would never count as complete.
  const std::string start = got.data;
  const auto rest = readUntil(s, std::chrono::seconds(10), [&](std::string_view d) {
    return answerComplete(start + std::string(d));
  });
  const Answer whole = parseAnswer(start + rest.data);
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.body.size(), 100000u);
  bool same = true;
  for (std::size_t i = 0; i < whole.body.size() && same; ++i) {
    same = whole.body[i] == PatternByte(i);
  }
  EXPECT_TRUE(same);
}

TEST_F(ProxyTest, UpstreamBreakingOffABodyIsACutTransferLoggedAsCut) {
  struct Case {
    const char* name;
    std::string path;
    const char* length;
    std::size_t sent;  // body bytes the upstream sends
    const char* error;
  };
  const Case cases[] = {
      {"upstream closes", "/cut", "1000", 100, "EOF"},
      {"upstream silent past the read timeout", "/trickle?n=1000&k=3", "1000", 3, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    // The short read timeout is what ends the second case, where the upstream stays connected but
    // sends nothing after its third byte.
    Start(upstream_.URL(), {.readTimeout = std::chrono::milliseconds(300)});
    const auto before = log_.Lines().size();
    auto s = Connect();
    Send(s, "GET " + c.path + " HTTP/1.1\r\nHost: front.example\r\n\r\n");
    // The predicate never holds, so the read goes on to the close or the 10 second limit, and
    // `closed` tells which it was.
    auto got = readUntil(s, std::chrono::seconds(10), [](std::string_view) { return false; });
    // The head and every byte the upstream sent, then the close before the length is reached.
    EXPECT_TRUE(got.closed);
    const Answer answer = parseAnswer(got.data);
    EXPECT_EQ(answer.status, 200u) << got.data;
    EXPECT_EQ(answer.contentLength, c.length);
    EXPECT_EQ(answer.body.size(), c.sent);
    EXPECT_FALSE(answer.complete);
    EXPECT_THAT(LineWith("proxy read error during body copy", before), HasSubstr(c.error));
    const std::string complete = LineWith("request complete", before);
    // The status line had gone out before the upstream broke off, so 200 cannot be taken back. The
    // "cut" flag is what sets this line apart from that of a whole answer.
    EXPECT_THAT(complete, HasSubstr("\"status\":200"));
    EXPECT_THAT(complete, HasSubstr("\"cut\":true"));
  }
  // A whole answer is not.
  const auto before = log_.Lines().size();
  ASSERT_EQ(Get("/echo").result_int(), 200u);
  EXPECT_THAT(LineWith("request complete", before), Not(HasSubstr("\"cut\"")));
}

TEST_F(ProxyTest, AnswerHeadsOfManyFieldsPassedOnInOrderUpToTheCap) {
  Start(upstream_.URL());
  const auto fetch = [&](std::size_t fields) {
    auto s = Connect();
    Send(s,
         "GET /many-fields?n=" + std::to_string(fields) +
             " HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
    return parseAnswer(readUntil(s, std::chrono::seconds(30), answerComplete).data);
  };
  // 999 fields and the Content-Length: every one reaches the client, in order.
  const Answer at = fetch(999);
  ASSERT_EQ(at.status, 200u);
  EXPECT_EQ(at.body, "ok");
  std::vector<std::string> names;
  for (const auto& n : at.fieldNames) {
    if (n.starts_with("X-Field-")) {
      names.push_back(n);
    }
  }
  ASSERT_EQ(names.size(), 999u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A fatal check, so that one missing field does not report every later index as wrong too.
    ASSERT_EQ(names[i], "X-Field-" + std::to_string(i));
  }
  // Past the cap the answer is refused, however many more there are.
  for (std::size_t fields : {1000u, 40000u}) {
    SCOPED_TRACE(fields);
    const auto before = log_.Lines().size();
    const Answer over = fetch(fields);
    EXPECT_EQ(over.status, 502u);
    EXPECT_EQ(over.body, "");
    // The message gives the full number of fields, 40001 in the second round, so counting goes on
    // past the cap.
    EXPECT_THAT(LineWith("fields, more than 1000", before),
                HasSubstr("http: proxy error: answer head has " + std::to_string(fields + 1) +
                          " fields, more than 1000"));
  }
}

TEST_F(ProxyTest, KeptAliveUpstreamConnectionIsReused) {
  Start(upstream_.URL());
  for (int i = 0; i < 5; ++i) {
    auto res = Get("/echo?i=" + std::to_string(i));
    ASSERT_EQ(res.result_int(), 200u);
  }
  auto s = Connect();
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    Send(s, "HEAD /echo HTTP/1.1\r\nHost: front.example\r\n\r\n");
    bhttp::response_parser<bhttp::empty_body> p;
    // An answer to HEAD may announce a length but has no body. Without skip() the parser would
    // wait for bytes that never come.
    p.skip(true);
    bhttp::read(s, buf, p);
    EXPECT_EQ(p.get().result_int(), 200u);
  }
  // Five GETs from five client connections and three HEADs from a sixth share one upstream
  // connection. This holds because they run one after another: each exchange is over before the
  // next needs a connection.
  EXPECT_EQ(upstream_.Accepted(), 1u);
  EXPECT_EQ(handler_->ConnectionsOpened(), 1u);
}

TEST_F(ProxyTest, DroppedKeptAliveConnectionIsRetriedOnlyForIdempotentRequests) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"GET retried on a fresh connection",
       "GET /echo HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n",
       200},
      {"POST not retried",
       "POST /echo HTTP/1.1\r\nHost: front.example\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc",
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and handler for each case, so the pool holds only the connection that
    // /drop-next leaves behind.
    StopServer();
    Start(upstream_.URL());
    // Leaves a connection in the pool which the upstream then drops, so the next request meets a
    // dead one. A GET can be sent again without harm. The shop might already have acted on the
    // POST, and a second one could do the work twice, so it ends in 502.
    auto first = Get("/drop-next");
    ASSERT_EQ(first.body(), "kept");
    auto s = Connect();
    Send(s, c.request);
    beast::flat_buffer buf;
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_THAT(res.body(), StartsWith("GET /echo\n"));
    }
  }
}

TEST_F(ProxyTest, ClientGoneWhileWaitingIsAProxyErrorNotAPanic) {
  Start(upstream_.URL());
  {
    auto s = Connect();
    Send(s, "GET /hold HTTP/1.1\r\nHost: front.example\r\n\r\n");
    // Closing at once could beat the request to the upstream; wait until it is there.
    for (int i = 0; i < 500 && upstream_.Accepted() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The client socket closed at the end of the scope above. Waiting until the server has let go of
  // the connection makes sure that it noticed before the upstream is released; otherwise the
  // answer could win the race.
  for (int i = 0; i < 500 && server_->OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->OpenConnections(), 0u);
  upstream_.Release();
  auto msgs = log_.Messages();
  // The client's leaving is logged once, as a cancelled exchange, and must not surface as an
  // exception caught by the recovery stage.
  EXPECT_EQ(countPrefix(msgs, "http: proxy error: context canceled"), 1u)
      << ::testing::PrintToString(msgs);
  EXPECT_EQ(countPrefix(msgs, "panic recovered"), 0u);
}

TEST_F(ProxyTest, ClientGoneDropsTheUpstreamConnection) {
  Start(upstream_.URL());
  {
    auto s = Connect();
    Send(s, "GET /slow HTTP/1.1\r\nHost: front.example\r\n\r\n");
    std::string got;
    char b[4096];
    // Once "first" is here the exchange is in the middle of its body, the state in which its
    // connection is unfit for reuse.
    while (got.find("first") == std::string::npos) {
      got.append(b, s.read_some(asio::buffer(b)));
    }
  }
  // Wait for the server to notice; the abandoned exchange must not return to the pool.
  for (int i = 0; i < 500 && server_->OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->OpenConnections(), 0u);
  // The rest of /slow now lands on the abandoned connection; reusing it would misread it.
  upstream_.Release();
  auto res = Get("/echo");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_THAT(res.body(), StartsWith("GET /echo\n"));
  // One connection for the abandoned /slow and a new one for /echo. A count of 1 would mean that
  // the half-read connection had been used again.
  EXPECT_EQ(handler_->ConnectionsOpened(), 2u);
}

TEST_F(ProxyTest, TargetHostSentWhenAskedFor) {
  Start(upstream_.URL(), {.host = proxy::HostHeader::Target});
  auto res = Get("/echo");
  ASSERT_EQ(res.result_int(), 200u);
  // Host now names the target with its port, and the name the visitor used is left only in
  // X-Forwarded-Host.
  EXPECT_THAT(res.body(),
              HasSubstr("\nHost: 127.0.0.1:" + std::to_string(upstream_.Port()) + "\n"));
  EXPECT_THAT(res.body(), HasSubstr("\nX-Forwarded-Host: front.example\n"));
}

TEST_F(ProxyTest, ContentLengthListGoesUpstreamAsOneLength) {
  Start(upstream_.URL());
  auto s = Connect();
  Send(s,
       "POST /echo HTTP/1.1\r\nHost: front.example\r\nContent-Length: 4, 4\r\n"
       "Connection: close\r\n\r\nabcd");
  beast::flat_buffer buf;
  auto res = Read(s, buf);
  ASSERT_EQ(res.result_int(), 200u);
  // The list repeats one value, so it stands for a single length. The shop must get plain "4",
  // with no second reading of where the body ends.
  EXPECT_THAT(res.body(), HasSubstr("\nContent-Length: 4\n"));
  EXPECT_THAT(res.body(), HasSubstr("\nbody-length: 4\n"));
}

TEST_F(ProxyTest, AnswersWithoutBodyCarryNoLength) {
  Start(upstream_.URL());
  struct Case {
    const char* path;
    unsigned status;
    const char* kept;  // a field of the answer that still comes through
  };
  const Case cases[] = {
      {"/no-content", 204, "X-Answer"},
      {"/not-modified", 304, "ETag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = Connect();
    Send(s, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: front.example\r\n\r\n");
    // The raw head, up to the blank line: a parser would hide a stray length.
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      head.append(b, s.read_some(asio::buffer(b)));
    }
    EXPECT_THAT(head, StartsWith("HTTP/1.1 " + std::to_string(c.status)));
    // The CRLF in front ties the match to the start of a field line, so the name cannot be found
    // inside another field's name or value.
    EXPECT_THAT(head, HasSubstr(std::string("\r\n") + c.kept + ": "));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
  }
}

TEST_F(ProxyTest, TransferCodingsBeforeChunkedAreKept) {
  Start(upstream_.URL());
  auto res = Get("/gzip-chunked");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bhttp::field::transfer_encoding], "gzip, chunked");
  // Beast's parser removes only the chunked coding, so the body is still the gzip-coded bytes,
  // just as the upstream sent them. The \x8b escape ends at "G", which is not a hex digit.
  EXPECT_EQ(res.body(), "\x1f\x8bGZ");
}

TEST_F(ProxyTest, ClientGoneDuringTheDialIsTheClientLeaving) {
  // Takes connections and never answers, so the TLS handshake of the dial waits.
  tcp::acceptor mute(client_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> accepted{0};
  std::vector<tcp::socket> held;
  std::thread taker([&] {
    for (;;) {
      tcp::socket sock(client_io_);
      boost::system::error_code ec;
      mute.accept(sock, ec);
      if (ec) {
        return;
      }
      // Keeps the accepted socket open. If it went out of scope here, the connection would close
      // and the dial would fail by itself instead of waiting for the client to leave.
      held.push_back(std::move(sock));
      accepted.fetch_add(1);
    }
  });
  Start("https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
  {
    auto s = Connect();
    Send(s, "GET /cart HTTP/1.1\r\nHost: front.example\r\n\r\n");
    for (int i = 0; i < 500 && accepted.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(accepted.load(), 1);
  }
  for (int i = 0; i < 500 && server_->OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->OpenConnections(), 0u);
  ::shutdown(mute.native_handle(), SHUT_RDWR);
  // After the join no other thread uses `held` or the acceptor, so both can go out of scope.
  taker.join();
  auto msgs = log_.Messages();
  EXPECT_EQ(countPrefix(msgs, "http: proxy error: context canceled"), 1u);
  // The dial was given up because the client left, so no failure may be put down to the shop's
  // address.
  EXPECT_EQ(countPrefix(msgs, "http: proxy error: dial tcp"), 0u);
}

// What the server refuses, or answers itself, reaches the shop in no form.
TEST_F(ProxyTest, RefusedTargetsAndHostsNeverReachTheShop) {
  Start(upstream_.URL());
  const std::pair<std::string, unsigned> cases[] = {
      {"CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n", 501},
      {"GET evil.example:80 HTTP/1.1\r\nHost: front.example\r\n\r\n", 400},
      {"POST evil.example:80 HTTP/1.1\r\nHost: front.example\r\nContent-Length: 0\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: front.example\r\n\r\n", 400},
      {"DELETE * HTTP/1.1\r\nHost: front.example\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: front.example\r\n\r\n", 200},
      {"GET /echo HTTP/1.1\r\nHost: \r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: a.example b\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: user@evil.example\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: front.example:99999\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: front.example:\r\nContent-Length: 1\r\n\r\na", 400},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw);
    auto s = Connect();
    Send(s, raw);
    beast::flat_buffer buf;
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), status);
    if (status == 200) {
      // OPTIONS * asks about the server as a whole, so it is answered here, with the list of
      // methods and no body.
      EXPECT_EQ(res[bhttp::field::allow], "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE");
      EXPECT_EQ(res.body(), "");
    }
  }
  EXPECT_EQ(upstream_.Accepted(), 0u);
  // By prefix this covers the probe message too, so none of these requests got as far as the
  // dispatcher.
  EXPECT_EQ(countPrefix(log_.Messages(), "route dispatch"), 0u);
}

// The chunked bodies whose framing is broken in the bytes that came with the head.
const std::pair<const char*, std::string> kBrokenChunkedBodies[] = {
    {"size not hex", "zz\r\nabc\r\n0\r\n\r\n"},
    {"negative size", "-3\r\nabc\r\n0\r\n\r\n"},
    {"space before the size", " 3\r\nabc\r\n0\r\n\r\n"},
    {"0x before the size", "0x3\r\nabc\r\n0\r\n\r\n"},
    {"size beyond 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n"},
    {"chunk longer than its size", "3\r\nabcdef\r\n0\r\n\r\n"},
    {"chunk shorter than its size", "5\r\nabc\r\n0\r\n\r\n"},
    {"no CRLF after the data", "3\r\nabcXY0\r\n\r\n"},
    {"bare LF after the size", "3\nabc\r\n0\r\n\r\n"},
    {"CR without LF after the size", "3\rabc\r\n0\r\n\r\n"},
    {"control byte in an extension", "3;\x01=x\r\nabc\r\n0\r\n\r\n"},
    {"extension without a name", "3;=x\r\nabc\r\n0\r\n\r\n"},
    {"bytes after a quoted extension", "3;a=\"x\"y\r\nabc\r\n0\r\n\r\n"},
    {"bad extension on the last chunk", "3\r\nabc\r\n0;\x01\r\n\r\n"},
    {"bad trailer name", "3\r\nabc\r\n0\r\nBad Name: x\r\n\r\n"},
    {"no last chunk", "3\r\nabc\r\n\r\n"},
};

TEST_F(ProxyTest, BrokenChunkedBodyWithTheHeadIsRefusedBeforeTheShopHearsOfIt) {
  Start(upstream_.URL());
  for (const auto& [name, body] : kBrokenChunkedBodies) {
    SCOPED_TRACE(name);
    auto s = Connect();
    // Head and body go out in a single write, so the broken framing can be seen before a
    // connection to the shop is needed.
    Send(s, "POST /echo HTTP/1.1\r\nHost: front.example\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    beast::flat_buffer buf;
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), 400u);
    // Once the framing is broken there is no telling where the next request would begin, so the
    // connection cannot be kept.
    EXPECT_EQ(res[bhttp::field::connection], "close");
  }
  EXPECT_EQ(upstream_.Accepted(), 0u);
  EXPECT_EQ(countPrefix(log_.Messages(), "http: proxy error: "), 0u);
}

// Broken after the head went on: the client's error all the same, with the connection closed,
// and nothing blamed on the shop.
TEST_F(ProxyTest, BrokenChunkedBodyAfterTheHeadIsTheClientsError) {
  Start(upstream_.URL());
  struct Case {
    std::string name, body;
    unsigned status;
  };
  std::vector<Case> cases;
  for (const auto& [name, body] : kBrokenChunkedBodies) {
    cases.push_back({name, body, 400});
  }
  // A well-formed body whose trailer field alone is 70 KiB: the framing is fine, but the section
  // is too long, hence 431 and not 400.
  cases.push_back({"trailer section beyond the header limit",
                   "3\r\nabc\r\n0\r\nX-Big: " + std::string(70 * 1024, 't') + "\r\n\r\n", 431});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Connect();
    Send(s, "POST /echo HTTP/1.1\r\nHost: front.example\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The head is on its way upstream before the body follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send(s, c.body);
    beast::flat_buffer buf;
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[bhttp::field::connection], "close");
    // Closed after the answer: the read sees the end (a connection kept open times it out).
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // 0 is the orderly end of the stream. A timeout returns -1 and a stray byte 1, so both would
    // fail the check.
    EXPECT_EQ(::recv(s.native_handle(), &byte, 1, 0), 0);
  }
  EXPECT_GE(upstream_.Accepted(), 1u);
  const auto msgs = log_.Messages();
  EXPECT_EQ(countPrefix(msgs, "http: proxy error: "), 0u);
  EXPECT_EQ(countPrefix(msgs, "panic recovered"), 0u);
  std::size_t failed = 0;
  for (const auto& line : log_.Lines()) {
    // Both texts must be in the same line; the comparison adds 1 or 0. With the 16 shared bodies
    // and the oversized trailer, 17 such lines are expected, one for each case.
    failed += line.find("\"msg\":\"request failed\"") != std::string::npos &&
              line.find("read request body") != std::string::npos;
  }
  EXPECT_EQ(failed, cases.size());
}

// The server's model: several event loops, one thread each, each with its own listener, all
// forwarding through one handler.
TEST(ProxyLoops, EachLoopReusesItsOwnUpstreamConnections) {
  Upstream upstream;
  CapturedLog log;
  constexpr int kLoops = 4;
  constexpr int kRequests = 20;
  auto h = proxy::New(upstream.URL(), {.logger = &log.logger()});
  ASSERT_TRUE(h.has_value());
  std::shared_ptr<proxy::Handler> handler = std::move(*h);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<http::Server>> servers;
  std::vector<std::future<Result<void>>> serving;
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) {
    // Held by pointer because an io_context cannot be moved when the vector grows. The hint 1 says
    // that a single thread will run it.
    loops.push_back(std::make_unique<asio::io_context>(1));
    servers.push_back(
        std::make_unique<http::Server>(loops.back()->get_executor(), app::PassThrough(handler)));
    ASSERT_TRUE(servers.back()->Listen("127.0.0.1:0").has_value());
    serving.push_back(asio::co_spawn(*loops.back(), servers.back()->Serve(), asio::use_future));
    // Captures the plain pointer by value: `loops` grows on the next turn, so a reference to its
    // last slot would no longer hold.
    threads.emplace_back([loop = loops.back().get()] { loop->run(); });
  }
  // One keep-alive client per loop, its requests one after another, all loops at once.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int l = 0; l < kLoops; ++l) {
    // The port is copied when the thread is made. Read through the reference capture, `l` could
    // already have moved on to the next server, or be gone.
    clients.emplace_back([&, port = servers[l]->Port()] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::flat_buffer buf;
      for (int i = 0; i < kRequests; ++i) {
        std::string req = "PUT /echo HTTP/1.1\r\nHost: front.example\r\nContent-Length: 0\r\n\r\n";
        asio::write(s, asio::buffer(req));
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        // Results are gathered in an atomic counter and checked after the joins: 4 loops with 20
        // requests each make 80.
        if (res.result_int() == 200 && res.body().starts_with("PUT /echo\n")) {
          ok.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(ok.load(), kLoops * kRequests);
  // Each loop kept the connection it opened and reused it for its next request.
  EXPECT_EQ(handler->ConnectionsOpened(), static_cast<std::size_t>(kLoops));
  EXPECT_EQ(upstream.Accepted(), static_cast<std::size_t>(kLoops));
  for (int l = 0; l < kLoops; ++l) {
    // Each server is shut down on its own loop, which is why all loops keep running until every
    // shutdown has finished.
    auto done =
        asio::co_spawn(*loops[l], servers[l]->Shutdown(std::chrono::seconds(2)), asio::use_future);
    (void)done.get();
    (void)serving[l].get();
  }
  // The same order as in the fixture: the handler is let go while the loops still exist, then the
  // loops stop, the threads end, and the servers go last.
  handler.reset();
  for (auto& loop : loops) {
    loop->stop();
  }
  for (auto& t : threads) {
    t.join();
  }
  servers.clear();
  upstream.Stop();
}

// A loop of its own may read the upstream's answer a turn later, taking what is there on the
// spot (always on its first request, and on some after), here beside a request held in flight:
// answers whole or in pieces, a pooled connection the upstream closed (retried) and one closed
// before any answer (502) come out as when the answer is read at once.
TEST(ProxyLoops, AnswersBesideARequestInFlightOnTheSameLoop) {
  Upstream upstream;
  auto h = proxy::New(upstream.URL(), {});
  ASSERT_TRUE(h.has_value());
  std::shared_ptr<proxy::Handler> handler = std::move(*h);
  CapturedLog log;
  asio::io_context loop(1);
  // A loop of the server's own model (one thread).
  http::Server server(std::vector<asio::any_io_executor>{loop.get_executor()},
                      app::PassThrough(handler),
                      log.logger());
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  auto serving = asio::co_spawn(loop, server.Serve(), asio::use_future);
  std::thread thread([&loop] { loop.run(); });

  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.Port());
  tcp::socket held(io);
  held.connect(at);
  // Stays unanswered until Release() near the end, so every request in the rounds below shares the
  // loop with an exchange that is still waiting.
  asio::write(held, asio::buffer(std::string_view("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n")));
  for (int i = 0; i < 500 && upstream.Accepted() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Proof that the held request has reached the upstream. Without it the first rounds could run on
  // a loop with nothing else in flight.
  ASSERT_EQ(upstream.Accepted(), 1u);

  tcp::socket s(io);
  s.connect(at);
  beast::flat_buffer buf;
  // All rounds use one client connection and one buffer, so an answer with wrong framing would
  // also spoil the requests after it.
  const auto get = [&](const std::string& path) {
    asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    bhttp::read(s, buf, p);
    return p.release();
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto echo = get("/echo");
    EXPECT_EQ(echo.result_int(), 200u);
    EXPECT_THAT(echo.body(), StartsWith("GET /echo\n"));
    // 300000 bytes do not fit in one usual socket read, so this answer comes in pieces while /echo
    // can come whole. The last byte, at index 299999, is checked against the pattern.
    auto big = get("/download?n=300000");
    ASSERT_EQ(big.body().size(), 300000u);
    EXPECT_EQ(big.body()[299999], PatternByte(299999));
    ASSERT_EQ(get("/drop-next").body(), "kept");
    // The connection that served /drop-next is dead by now. The GET has to succeed on another one
    // without the client noticing.
    auto retried = get("/echo?again");
    EXPECT_EQ(retried.result_int(), 200u);
    EXPECT_THAT(retried.body(), StartsWith("GET /echo?again\n"));
    // Unlike the retried GET, this request gets no answer at all and ends in 502. The client
    // connection must survive it, because the next round goes on using it.
    EXPECT_EQ(get("/close-before-head").result_int(), 502u);
  }

  upstream.Release();
  bhttp::response<bhttp::string_body> res;
  beast::flat_buffer heldBuf;
  // The request held since the start is answered normally, so the rounds beside it did not disturb
  // its exchange.
  bhttp::read(held, heldBuf, res);
  EXPECT_EQ(res.result_int(), 200u);

  auto done = asio::co_spawn(loop, server.Shutdown(std::chrono::seconds(2)), asio::use_future);
  (void)done.get();
  (void)serving.get();
  handler.reset();
  loop.stop();
  thread.join();
  upstream.Stop();
}

}  // namespace
}  // namespace tessary::proxytest

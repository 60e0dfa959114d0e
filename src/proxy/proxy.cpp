#include "proxy/proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/free_list.hpp"
#include "common/idle_slots.hpp"
#include "common/loop_shards.hpp"
#include "common/resolve.hpp"
#include "common/spare_texts.hpp"
#include "common/text.hpp"
#include "http/draining_read.hpp"
#include "http/loop_hint.hpp"
#include "http/message_parser.hpp"
#include "http/socket_write.hpp"
#include "log/logger.hpp"
#include "proxy/rewrite.hpp"

namespace tessary::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One relay buffer per direction: big enough for throughput, small enough that memory stays flat
// however large the body.
constexpr std::size_t kChunk = 64 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::ResponseParser;

// Memory for the answers' parsers, per thread.
thread_local FreeList<256> t_answerParsers;

// The parser of one answer, its memory from this thread's free list rather than in the frame
// of the coroutine that reads the answer: Asio recycles coroutine frames of up to 1020 bytes only,
// and a frame that held the parser (240 bytes) was allocated and freed anew for every request.
// Going, it gives the memory of what it parsed to the next answer on this thread (Release).
class PooledParser {
 public:
  PooledParser() = default;
  ~PooledParser() { reset(); }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;

  /// A fresh parser in place of any other.
  Parser& emplace() {
    reset();
    void* block = t_answerParsers.Take(sizeof(Parser));
    try {
      p_ = new (block) Parser();
    } catch (...) {
      t_answerParsers.Give(block);
      throw;
    }
    return *p_;
  }
  void reset() noexcept {
    if (p_ == nullptr)
      return;
    p_->Release();
    p_->~Parser();
    t_answerParsers.Give(std::exchange(p_, nullptr));
  }
  Parser* operator->() const { return p_; }
  Parser& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Parser* p_ = nullptr;
};

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return "EOF";
  }
  if (ec == asio::error::operation_aborted) {
    return "context canceled";
  }
  if (ec == asio::error::timed_out) {
    return "i/o timeout";
  }
  return ec.message();
}

// The kind of an upstream failure, for the metrics; the caller leaves out a cancelled one.
metrics::UpstreamError upstreamError(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return metrics::UpstreamError::Refused;
  }
  if (ec == asio::error::timed_out) {
    return metrics::UpstreamError::Timeout;
  }
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return metrics::UpstreamError::Reset;
  }
  return metrics::UpstreamError::Other;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

/// Bounds each wait for an upstream's bytes (an answer's head, each read of its body) with one
/// timer per connection rather than one per read: a wait only notes its deadline, and the timer,
/// armed when a wait finds it idle, on expiry either cuts the wait that has lasted its limit or
/// is armed again for the one in progress. A connection in steady use so arms it once per limit.
/// A cut wait's socket is shut for reading, which ends the read in progress (or the next one)
/// with the end of the stream. The timer's handler may run on the loop the connection was opened
/// on, and after the connection is gone: the state is shared with it and locked.
class WaitLimit : public std::enable_shared_from_this<WaitLimit> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitLimit(const asio::any_io_executor& ex) : timer_(ex) {}

  /// A wait for bytes on `fd` starts; it is cut once it has lasted `limit`.
  void Start(int fd, Clock::duration limit) {
    const std::lock_guard lock(mu_);
    fd_ = fd;
    deadline_ = Clock::now() + limit;
    if (!armed_) {
      arm();
    }
  }
  /// The wait is over: true when it was cut (the socket then reads nothing more).
  bool Stop() {
    const std::lock_guard lock(mu_);
    fd_ = -1;
    return cut_;
  }
  /// The connection goes: nothing is cut from now on.
  void Close() {
    const std::lock_guard lock(mu_);
    fd_ = -1;
    closed_ = true;
    if (armed_) {
      timer_.cancel();
    }
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code&) { self->expired(); });
  }
  void expired() {
    const std::lock_guard lock(mu_);
    armed_ = false;
    if (closed_ || fd_ < 0) {
      return;  // no wait now; the next one arms the timer again
    }
    if (Clock::now() < deadline_) {
      arm();
      return;
    }
    cut_ = true;
    ::shutdown(fd_, SHUT_RD);
    fd_ = -1;
  }

  std::mutex mu_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  int fd_ = -1;  // the socket of the wait in progress, or -1
  bool armed_ = false;
  bool cut_ = false;
  bool closed_ = false;
};

/// One upstream connection, owned by one request at a time or idle in the pool.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex)
      : sock(ex), waits(std::make_shared<WaitLimit>(ex)) {}
  ~Conn() {
    waits->Close();
    counted.Dec();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket sock;
  // Refers to `sock`; rebinding `sock` to another executor keeps the TLS state.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);
  std::chrono::steady_clock::time_point idleSince;
  bool reused = false;
  std::shared_ptr<WaitLimit> waits;
  metrics::Gauge counted;  // the open connections' gauge, once connected
  // How the upstream failed the exchange on it, if it did (kept here rather than in the
  // request's coroutine frame, which stays within Asio's recycled frame size).
  std::optional<metrics::UpstreamError> failure;
};

/// Idle upstream connections, one share per event loop. Safe for concurrent use; a loop takes and
/// returns its own connections without a lock.
class Pool {
 public:
  Pool(const Target& target, const Options& options)
      : target_(target),
        options_(options),
        tls_(ssl::context::tls_client),
        shares_([this] { return std::make_unique<Share>(options_.maxIdle); }) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
  }

  /// A live idle connection of the loop running `ex`, or null. `peek`: check even a connection
  /// used a moment ago (for a request that cannot be sent again).
  std::unique_ptr<Conn> TakeIdle(const asio::any_io_executor& ex, bool peek) {
    const auto* loop = &asio::query(ex, asio::execution::context);
    Share& share = shares_.For(loop);
    auto now = std::chrono::steady_clock::now();
    while (auto conn = share.idle.Take()) {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      auto age = now - conn->idleSince;
      // A connection used a moment ago is as good as it was then; only an older one may have
      // been closed by the upstream meanwhile, which one peek at its socket shows.
      if (age < options_.idleTimeout && ((!peek && age < options_.peekAfter) || alive(*conn))) {
        if (&asio::query(conn->sock.get_executor(), asio::execution::context) != loop &&
            !rebind(*conn, ex)) {
          continue;
        }
        return conn;
      }
      boost::system::error_code ec;
      conn->sock.close(ec);
    }
    return nullptr;
  }

  /// Keeps `conn` for reuse by the loop running `ex`, unless Options::maxIdle are kept already.
  void Put(std::unique_ptr<Conn> conn, const asio::any_io_executor& ex) {
    conn->reused = true;
    conn->idleSince = std::chrono::steady_clock::now();
    conn->buf.clear();
    if (idle_.fetch_add(1, std::memory_order_relaxed) < options_.maxIdle) {
      Share& share = shares_.For(&asio::query(ex, asio::execution::context));
      if (share.idle.Put(conn)) {
        return;
      }
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);
    boost::system::error_code ec;
    conn->sock.close(ec);
  }

  /// Opens a new connection: resolve, connect, and the TLS handshake for https. The caller bounds
  /// the time; cancelling the coroutine ends every step at once, the name lookup included.
  asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(asio::any_io_executor ex) {
    const metrics::ProxyMetrics& m = options_.metrics;
    m.dials.Inc();
    std::string where = "dial tcp " + target_.host;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto literal = asio::ip::make_address(target_.dialHost, aec);
    if (!aec) {
      endpoints.emplace_back(literal, target_.port);
    } else {
      // The caller's time limit bounds the lookup; this one only keeps a lookup that nobody
      // waits for from piling up.
      Resolved r = co_await ResolveWithin(
          target_.dialHost, std::to_string(target_.port), options_.connectTimeout);
      if (r.outcome == Resolved::Outcome::Cancelled) {
        co_return Fail(where + ": lookup " + target_.dialHost + ": context canceled");
      }
      if (r.outcome == Resolved::Outcome::TimedOut) {
        m.Failed(metrics::UpstreamError::Timeout);
        co_return Fail(where + ": lookup " + target_.dialHost + ": i/o timeout");
      }
      if (r.error) {
        m.Failed(metrics::UpstreamError::Other);
        co_return Fail(where + ": lookup " + target_.dialHost + ": " + describe(r.error));
      }
      for (const auto& entry : r.results) {
        endpoints.push_back(entry.endpoint());
      }
    }
    auto conn = std::make_unique<Conn>(ex);
    auto [cec, ep] = co_await asio::async_connect(conn->sock, endpoints, kTuple);
    if (cec) {
      if (cec != asio::error::operation_aborted) {
        m.Failed(upstreamError(cec));
      }
      co_return Fail(where + ": connect: " + describe(cec));
    }
    opened_.fetch_add(1, std::memory_order_relaxed);
    conn->counted = m.open;
    conn->counted.Inc();
    boost::system::error_code ec;
    conn->sock.set_option(tcp::no_delay(true), ec);
    http::EnableDrainReports(conn->sock);
    // The request head then leaves in one send on the spot (exchange).
    conn->sock.non_blocking(true, ec);
    conn->buf.reserve(kChunk);
    if (target_.scheme == "https") {
      conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn->sock, tls_);
      if (!isIPLiteral(target_.dialHost)) {
        // Server name indication, for shops behind name-based virtual hosts.
        SSL_set_tlsext_host_name(conn->tls->native_handle(), target_.dialHost.c_str());
      }
      conn->tls->set_verify_mode(ssl::verify_peer);
      conn->tls->set_verify_callback(ssl::host_name_verification(target_.dialHost));
      auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
      if (hec) {
        if (hec != asio::error::operation_aborted) {
          m.Failed(metrics::UpstreamError::Other);
        }
        co_return Fail("tls: " + describe(hec));
      }
    }
    co_return conn;
  }

  [[nodiscard]] std::size_t Opened() const { return opened_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t Idle() const { return idle_.load(std::memory_order_relaxed); }

 private:
  struct Share {
    explicit Share(std::size_t capacity) : idle(capacity) {}
    IdleSlots<Conn> idle;
  };

  // Catches connections the upstream closed while they sat idle, without a round trip.
  static bool alive(Conn& conn) {
    char b = 0;
    ssize_t n = ::recv(conn.sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Moves the descriptor onto another loop, so that loop's reactor watches it. Only needed for a
  // connection kept by a loop that shares its entry with others (see LoopShards).
  static bool rebind(Conn& conn, const asio::any_io_executor& ex) {
    boost::system::error_code ec;
    auto proto = conn.sock.local_endpoint(ec).protocol();
    if (ec) {
      return false;
    }
    tcp::socket fresh(ex);
    auto fd = conn.sock.release(ec);
    if (ec) {
      return false;
    }
    fresh.assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    conn.sock = std::move(fresh);
    conn.sock.non_blocking(true, ec);
    return true;
  }

  const Target& target_;
  const Options& options_;
  ssl::context tls_;
  LoopShards<Share> shares_;
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::size_t> opened_{0};
};

namespace {

/// Outcome of sending the request and reading the answer's head; on failure its reason is in
/// the caller's text (a small result keeps the frame of the coroutine that awaits it small).
struct Sent {
  bool ok = true;
  bool retryable = false;
  // The client's side of the body failed (a malformed body, or a client gone): its error.
  std::optional<Error> client;
  bool timedOut = false;  // no answer within the read timeout: 504
};

// Reads the request body from the client and sends it on, one piece at a time. When the client's
// side fails, its error is left in `client`.
template <typename Stream>
asio::awaitable<std::optional<std::string>> sendBody(Stream& s,
                                                     Conn& conn,
                                                     http::Context& c,
                                                     const Outgoing& out,
                                                     std::optional<Error>& client) {
  char* chunk = conn.chunk.get();
  for (;;) {
    auto n = co_await c.ReadBody(asio::buffer(chunk, kChunk));
    if (!n) {
      client = n.error();
      co_return "read request body: " + n.error().Message();
    }
    if (*n == 0) {
      break;
    }
    if (out.chunked) {
      std::array<char, 20> size{};
      int len = std::snprintf(size.data(), size.size(), "%zx\r\n", *n);
      std::array<asio::const_buffer, 3> bufs{
          asio::buffer(size.data(), static_cast<std::size_t>(len)),
          asio::buffer(chunk, *n),
          asio::buffer("\r\n", 2)};
      auto [ec, w] = co_await asio::async_write(s, bufs, kTuple);
      if (ec) {
        co_return "write request body: " + describe(ec);
      }
    } else {
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk, *n), kTuple);
      if (ec) {
        co_return "write request body: " + describe(ec);
      }
    }
  }
  if (out.chunked) {
    std::string last = "0\r\n";
    for (const auto& f : c.RequestTrailers()) {
      last.append(f.name_string());
      last.append(": ");
      last.append(f.value());
      last.append("\r\n");
    }
    last.append("\r\n");
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(last), kTuple);
    if (ec) {
      co_return "write request body: " + describe(ec);
    }
  }
  co_return std::nullopt;
}

// Room for one read of an answer's head.
constexpr std::size_t kHeadRead = 16 * 1024;
// Most fields an answer's head may have (HAProxy's default is 101): the head is bounded in
// bytes already, this bounds the work per field of copying it on.
constexpr std::size_t kMaxAnswerFields = 1000;

// When to read an upstream's answer, per loop thread (see ReadTiming). Whether others are in
// flight on the loop is no guide: the first request of a wake-up sees none, though the rest of
// that wake-up's requests come before its turn, and reading at once left it waiting for the
// loop's next wake-up.
thread_local http::ReadTiming t_answerTiming;

template <typename Stream>
asio::awaitable<Sent> exchange(Stream& s,
                               Conn& conn,
                               http::Context& c,
                               const Outgoing& out,
                               PooledParser& parser,
                               const Options& options,
                               std::string& failure) {
  const std::size_t headerLimit = options.headerLimit;
  Sent r;
  boost::system::error_code wec;
  std::size_t done = 0;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // The head mostly fits the send buffer: one send on the spot, no trip through the loop.
    done = http::WriteNow(s, asio::buffer(out.head), wec);
  }
  if (!wec && done < out.head.size()) {
    auto [ec, n] = co_await http::WriteRest(s, asio::buffer(out.head), done);
    wec = ec;
  }
  if (wec) {
    // Nothing of the client's body was consumed yet, so the request can go again as it is.
    r.ok = false;
    failure = describe(wec);
    r.retryable = out.idempotent;
    conn.failure = upstreamError(wec);
    co_return r;
  }
  if (out.hasBody) {
    auto failed = co_await sendBody(s, conn, c, out, r.client);
    if (failed) {
      r.ok = false;
      failure = std::move(*failed);
      co_return r;
    }
  }
  // What a read on the spot met instead of bytes: the head's reader reports it as its own.
  boost::system::error_code early;
  for (;;) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (conn.buf.size() == 0 && t_answerTiming.WaitTurn(http::OnOwnLoop())) {
        // The loop's other ready work runs first; what is there then is taken on the spot (Asio
        // would complete even a read that finds its bytes at once only a turn later).
        co_await asio::post(s.get_executor(), asio::use_awaitable);
        const std::size_t n =
            http::ReadNow(s, conn.buf.prepare(std::min(kHeadRead, conn.buf.max_size())), early);
        conn.buf.commit(n);
        t_answerTiming.Found(n > 0 || early);
      }
    }
    if (c.Cancelled()) {
      // The client left between two steps: no operation of ours was there to be cancelled.
      r.ok = false;
      failure = "context canceled";
      co_return r;
    }
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(headerLimit));
    parser->body_limit(boost::none);
    if (c.Request().method() == bhttp::verb::head) {
      parser->skip(true);
    }
    // The answer's head, read as Beast's read_header does, with a read only when the buffer
    // holds no whole head (Beast's composed read costs a layer of operations per read).
    beast::flat_buffer& buf = conn.buf;
    boost::system::error_code ec;
    for (;;) {
      if (buf.size() > 0 && !parser->got_some()) {
        // A whole plain head with a Content-Length, nearly every answer, is read in one pass.
        const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
        const std::size_t blank = data.find("\r\n\r\n");
        if (blank != std::string_view::npos && blank + 4 < headerLimit &&
            parser->TakePlainHead(data.substr(0, blank + 4))) {
          buf.consume(blank + 4);
          break;
        }
      }
      if (buf.size() > 0) {
        buf.consume(parser->put(buf.data(), ec));
        if (ec == bhttp::error::need_more) {
          ec = {};
        }
        if (ec || parser->is_header_done()) {
          break;
        }
      }
      if (buf.size() >= buf.max_size()) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      boost::system::error_code rec = std::exchange(early, {});
      if (!rec) {
        conn.waits->Start(conn.sock.native_handle(), options.readTimeout);
        auto [aec, n] = co_await s.async_read_some(
            http::ReadRoom<Stream>(buf.prepare(std::min(kHeadRead, buf.max_size() - buf.size()))),
            kTuple);
        buf.commit(n);
        rec = aec;
        if (conn.waits->Stop()) {
          r.ok = false;
          r.timedOut = true;
          failure = "timeout awaiting response headers";
          co_return r;
        }
      }
      if (rec == asio::error::eof) {
        // As Beast words it: nothing of an answer, or an answer cut short.
        ec = parser->got_some() || buf.size() > 0 ? bhttp::error::partial_message
                                                  : bhttp::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
    if (ec) {
      r.ok = false;
      failure = describe(ec);
      conn.failure = upstreamError(ec);
      // A kept-alive connection the upstream dropped before answering: nothing came back.
      r.retryable = out.idempotent && !parser->got_some() && conn.buf.size() == 0;
      co_return r;
    }
    if (const std::size_t fields = parser->Head().size(); fields > kMaxAnswerFields) {
      r.ok = false;
      failure = "answer head has " + std::to_string(fields) + " fields, more than " +
                std::to_string(kMaxAnswerFields);
      co_return r;
    }
    unsigned status = parser->Head().result_int();
    // Interim answers (100 Continue, 103) are not passed on; a switch of protocols is final.
    if (status >= 100 && status < 200 && status != 101) {
      continue;
    }
    co_return r;
  }
}

template <typename From, typename To>
asio::awaitable<void> pipe(From& from, To& to, char* buf) {
  for (;;) {
    auto [rec, n] =
        co_await from.async_read_some(http::ReadRoom<From>(asio::buffer(buf, kChunk)), kTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
      if (wec) {
        co_return;
      }
    }
    if (rec) {
      co_return;
    }
  }
}

[[noreturn]] void abortResponse(http::Context& c) {
  c.Response().Abort();
  throw http::ErrAbortHandler();
}

// One INFO line, when there is a logger.
void info(log::Logger* logger,
          std::string_view msg,
          std::initializer_list<log::Field> fields = {}) {
  if (logger != nullptr) {
    logger->Info(msg, fields);
  }
}

// The upstream broke off the body (or was silent past the read timeout): the client's answer
// is cut, so that it cannot take what it got for the whole body.
[[noreturn]] void bodyFailed(http::Context& c,
                             const boost::system::error_code& ec,
                             const Options& options) {
  if (!c.Cancelled()) {
    info(options.logger, "proxy read error during body copy", {{"error", describe(ec)}});
    options.metrics.Failed(upstreamError(ec));
  }
  abortResponse(c);
}

// Copies the answer's body to the client as it arrives, all but the message's end; true when the
// connection is ready for reuse. What has arrived goes out before each wait for more (the head
// first of all), so the client gets every piece as soon as we have it; a body that is here whole
// goes out with the message's end, in one send. Aborts the response when either side fails.
template <typename Stream>
asio::awaitable<bool> relayBody(
    Stream& s, Conn& conn, http::Context& c, Parser& parser, const Options& options) {
  auto& rw = c.Response();
  char* chunk = conn.chunk.get();
  // The read that waits for the upstream, within the read timeout. Past it the read ends with
  // timed_out, and the connection, shut for reading, is not kept.
  bool cut = false;
  const auto waitStarts = [&] {
    conn.waits->Start(conn.sock.native_handle(), options.readTimeout);
  };
  const auto waitEnds = [&](boost::system::error_code& ec) {
    if (conn.waits->Stop()) {
      cut = true;
      ec = asio::error::timed_out;
    }
  };

  auto length = parser.content_length();
  if (length && !parser.is_done()) {
    // A body of known length needs no parsing: read it straight into the relay buffer, after the
    // part that arrived with the header. This saves a copy per piece on large answers.
    std::uint64_t remaining = *length;
    if (conn.buf.size() > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(conn.buf.size(), remaining));
      auto w =
          co_await rw.Write(std::string_view(static_cast<const char*>(conn.buf.data().data()), n));
      if (!w) {
        abortResponse(c);
      }
      conn.buf.consume(n);
      remaining -= n;
    }
    while (remaining > 0) {
      auto f = co_await rw.Flush();
      if (!f) {
        abortResponse(c);
      }
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
      waitStarts();
      auto [ec, n] =
          co_await s.async_read_some(http::ReadRoom<Stream>(asio::buffer(chunk, want)), kTuple);
      waitEnds(ec);
      if (n > 0) {
        remaining -= n;
        auto w = co_await rw.Write(std::string_view(chunk, n));
        if (!w) {
          abortResponse(c);
        }
      }
      if (ec && remaining > 0) {
        bodyFailed(c, ec, options);
      }
    }
    // Bytes beyond the body mean the upstream is out of step: do not reuse the connection.
    co_return !cut && parser.keep_alive() && conn.buf.size() == 0;
  }
  // Chunked, or until the upstream closes: parsed from the buffer as Beast's read_some does,
  // with a read only when the parser needs more.
  beast::flat_buffer& buf = conn.buf;
  bool unsent = true;  // the head, or body bytes written since the last flush
  while (!parser.is_done()) {
    parser.BodyInto(chunk, kChunk);
    boost::system::error_code ec;
    bool needMore = buf.size() == 0;
    if (!needMore) {
      buf.consume(parser.put(buf.data(), ec));
      needMore = ec == bhttp::error::need_more;
      if (needMore || ec == bhttp::error::need_buffer) {
        ec = {};
      }
    }
    std::size_t got = kChunk - parser.BodyRoom();
    if (got > 0) {
      auto w = co_await rw.Write(std::string_view(chunk, got));
      if (!w) {
        abortResponse(c);
      }
      unsent = true;
    }
    if (ec) {
      bodyFailed(c, ec, options);
    }
    if (!needMore || parser.is_done()) {
      continue;
    }
    if (unsent) {
      auto f = co_await rw.Flush();
      if (!f) {
        abortResponse(c);
      }
      unsent = false;
    }
    waitStarts();
    auto [rec, n] = co_await s.async_read_some(
        http::ReadRoom<Stream>(buf.prepare(beast::read_size(buf, kChunk))), kTuple);
    buf.commit(n);
    waitEnds(rec);
    if (rec == asio::error::eof) {
      // The end of a body that runs until the connection closes; any other body is cut short.
      parser.put_eof(rec);
    }
    if (rec) {
      bodyFailed(c, rec, options);
    }
  }

  // The parser's keep_alive() is false too for a body that ends with the connection.
  co_return !cut && parser.keep_alive() && buf.size() == 0;
}

template <typename Stream>
asio::awaitable<void> joinUpgraded(Stream& s, Conn& conn, http::Context& c) {
  auto [client, clientBuf] = c.Hijack();
  client->expires_never();
  if (conn.buf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(*client, conn.buf.data(), kTuple);
    if (ec) {
      co_return;
    }
    conn.buf.consume(conn.buf.size());
  }
  if (clientBuf != nullptr && clientBuf->size() > 0) {
    auto [ec, n] = co_await asio::async_write(s, clientBuf->data(), kTuple);
    if (ec) {
      co_return;
    }
    clientBuf->consume(clientBuf->size());
  }
  auto up = std::make_unique<char[]>(kChunk);
  // Either side closing ends the exchange; the other direction is cancelled.
  co_await (pipe(*client, s, up.get()) || pipe(s, *client, conn.chunk.get()));
}

// A chunked body's trailers, as the response writes them.
bhttp::fields trailersOf(const http::Fields& fields) {
  bhttp::fields trailers;
  for (const auto f : fields)
    trailers.insert(f.name(), f.name_string(), f.value());
  return trailers;
}

// The codings of the answer's Transfer-Encoding other than a final "chunked" ("gzip" of "gzip,
// chunked"): the body still carries them once the chunked framing is taken off.
std::string extraCodings(const http::ResponseHeader& from) {
  boost::container::small_vector<std::string_view, 4> tokens;
  http::ForEachToken(
      from, bhttp::field::transfer_encoding, [&](std::string_view t) { tokens.push_back(t); });
  if (!tokens.empty() && text::EqualFoldASCII(tokens.back(), "chunked")) {
    tokens.pop_back();
  }
  std::string codings;
  for (auto t : tokens) {
    if (!codings.empty()) {
      codings += ", ";
    }
    codings.append(t);
  }
  return codings;
}

// Orders names by length, then without regard to case: a lookup among many is a binary search.
bool nameBefore(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return a.size() < b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = text::ToLowerASCII(a[i]);
    const char y = text::ToLowerASCII(b[i]);
    if (x != y) {
      return x < y;
    }
  }
  return false;
}

void copyResponseHeader(const http::ResponseHeader& from, http::ResponseHeader& to) {
  // Sorted, so that a Connection field listing many names costs a search per field, not a
  // comparison with each of them.
  auto named = ConnectionNamed(from);
  std::sort(named.begin(), named.end(), nameBefore);
  const unsigned status = from.result_int();
  // These answers never have a body, so they carry no length either.
  const bool bodiless = status == 204 || status == 304;
  to.insertAll(from, [&](const http::Fields::Field& f) {
    if (IsHopByHop(f.name())) {
      return false;
    }
    if (bodiless && f.name() == bhttp::field::content_length) {
      return false;
    }
    return named.empty() ||
           !std::binary_search(named.begin(), named.end(), f.name_string(), nameBefore);
  });
  // The framing is the server's own; codings applied before it travel on with the body.
  if (std::string codings = extraCodings(from); !codings.empty() && !bodiless) {
    to.set(bhttp::field::transfer_encoding, codings);
  }
  std::string_view trailer = from[bhttp::field::trailer];
  if (!trailer.empty() && http::HasToken(from, bhttp::field::transfer_encoding, "chunked")) {
    // The names of the trailers that will follow the body.
    to.insert(bhttp::field::trailer, trailer);
  }
}

}  // namespace

namespace {

// Handle's rare paths, each in a coroutine of its own: a coroutine's frame holds every local
// and awaiter of its body, and Handle's is taken for every request.

// A new upstream connection within the connect timeout, or null with `reason` set.
asio::awaitable<std::unique_ptr<Conn>> dialUpstream(Pool& pool,
                                                    const Options& options,
                                                    const Target& target,
                                                    http::Context& c,
                                                    std::string& reason) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, options.connectTimeout);
  auto dial = pool.Dial(ex);
  auto wait = limit.async_wait(kTuple);
  auto race = std::move(dial) || std::move(wait);
  auto dialed = co_await std::move(race);
  if (dialed.index() == 1) {
    // The timer ends early only when the wait is cancelled: the client went away.
    auto [tec] = std::get<1>(dialed);
    reason =
        tec || c.Cancelled() ? "context canceled" : "dial tcp " + target.host + ": i/o timeout";
    if (!tec && !c.Cancelled()) {
      options.metrics.Failed(metrics::UpstreamError::Timeout);
    }
    co_return nullptr;
  }
  auto& d = std::get<0>(dialed);
  if (!d) {
    reason = c.Cancelled() ? "context canceled" : d.error().Message();
    co_return nullptr;
  }
  co_return std::move(*d);
}

// The upstream's agreed switch of protocols: its head goes to the client, then both
// connections are joined until either side closes.
asio::awaitable<Result<void>> switchProtocols(Conn& conn,
                                              http::Context& c,
                                              const http::ResponseHeader& res) {
  auto& rw = c.Response();
  // The switch keeps Connection and Upgrade: they are what the client must see.
  rw.Header().insertAll(res, [](const http::Fields::Field&) { return true; });
  rw.SetStatus(101);
  rw.Header().reason(res.reason());
  auto w = co_await rw.WriteHeader();
  if (!w) {
    co_return Result<void>{};
  }
  auto f = co_await rw.Flush();
  if (!f) {
    co_return Result<void>{};
  }
  if (conn.tls) {
    co_await joinUpgraded(*conn.tls, conn, c);
  } else {
    co_await joinUpgraded(conn.sock, conn, c);
  }
  co_return Result<void>{};
}

}  // namespace

Handler::Handler(Target target, Options options)
    : target_(std::move(target)),
      options_(options),
      pool_(std::make_unique<Pool>(target_, options_)) {}

Handler::~Handler() = default;

std::size_t Handler::ConnectionsOpened() const {
  return pool_->Opened();
}

std::size_t Handler::IdleConnections() const {
  return pool_->Idle();
}

namespace {

// The upstream request head's room comes from, and goes back to, the thread's spare texts.
class SpareHead {
 public:
  explicit SpareHead(std::string& head) : head_(head) { text::SpareTexts::Take(head_); }
  ~SpareHead() { text::SpareTexts::Give(head_); }
  SpareHead(const SpareHead&) = delete;
  SpareHead& operator=(const SpareHead&) = delete;

 private:
  std::string& head_;
};

// The answer when there is none from upstream: 502 (504 when it took too long) with an empty
// body, and one log line.
void noteBadGateway(http::Context& c,
                    const std::string& reason,
                    unsigned status,
                    log::Logger* logger) {
  info(logger, "http: proxy error: " + reason);
  auto& rw = c.Response();
  rw.SetStatus(status);
  rw.Header().set(bhttp::field::content_length, "0");
}

// The end of a chunked answer that came with trailers, which the response writes after the body.
asio::awaitable<bool> finishWithTrailers(http::ResponseWriter& rw, const http::Fields& fields) {
  const bhttp::fields trailers = trailersOf(fields);
  auto fin = co_await rw.Finish(&trailers);
  co_return fin.has_value();
}

}  // namespace

asio::awaitable<void> Handler::badGateway(http::Context& c,
                                          const std::string& reason,
                                          unsigned status) {
  noteBadGateway(c, reason, status, options_.logger);
  // A client that went away hears nothing; no more waiting on its behalf.
  if (!c.Cancelled() && !c.Response().Committed()) {
    (status == 504 ? options_.metrics.gateway_timeout : options_.metrics.bad_gateway).Inc();
    (void)co_await c.Response().Finish();
  }
  co_return;
}

asio::awaitable<Result<void>> Handler::Handle(http::Context& c) {
  // Why there is no answer to pass on, in a named local: g++ 12 frees temporaries of a
  // co_await twice.
  std::string reason;
  if (target_.scheme != "http" && target_.scheme != "https") {
    reason = "unsupported protocol scheme " + text::Quote(target_.scheme);
    co_await badGateway(c, reason);
    co_return Result<void>{};
  }
  if (target_.dialHost.empty()) {
    reason = "no Host in request URL";
    co_await badGateway(c, reason);
    co_return Result<void>{};
  }
  Outgoing out;
  const SpareHead spare(out.head);
  auto built = BuildRequest(
      target_,
      Incoming{&c.Request(), c.EscapedPath(), c.RawQuery(), c.RemoteAddr(), c.IsTLS(), c.HasBody()},
      options_.host,
      out);
  if (!built) {
    reason = built.error().Message();
    co_await badGateway(c, reason);
    co_return Result<void>{};
  }

  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Conn> conn;
  PooledParser parser;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? pool_->TakeIdle(ex, !out.idempotent) : nullptr;
    if (!conn) {
      conn = co_await dialUpstream(*pool_, options_, target_, c, reason);
      if (!conn) {
        co_await badGateway(c, reason);
        co_return Result<void>{};
      }
    }
    // A client that left while nothing was awaited (the dial just completing) cancelled no
    // operation; its connection still counts as gone, and an unused connection goes back.
    if (c.Cancelled()) {
      pool_->Put(std::move(conn), ex);
      reason = "context canceled";
      co_await badGateway(c, reason);
      co_return Result<void>{};
    }
    Sent sent;
    if (conn->tls) {
      sent = co_await exchange(*conn->tls, *conn, c, out, parser, options_, reason);
    } else {
      sent = co_await exchange(conn->sock, *conn, c, out, parser, options_, reason);
    }
    if (sent.ok) {
      break;
    }
    if (sent.client) {
      // The client's body failed after its head went upstream, which did nothing wrong: no
      // 502. The upstream connection goes, with the request cut short on it. A malformed body
      // is the client's error, answered as such (400, or 431 for an overlong trailer section)
      // by the error handler; the client's connection closes after it. A client gone hears
      // nothing.
      conn.reset();
      if (sent.client->FindHTTP() == nullptr) {
        abortResponse(c);
      }
      co_return Fail(sent.client->Wrap("read request body"));
    }
    bool gone = c.Cancelled();
    if (gone) {
      reason = "context canceled";
      // The upstream connection is closed first, as it was before the client's answer.
      conn.reset();
      co_await badGateway(c, reason);
      co_return Result<void>{};
    }
    if (sent.retryable && conn->reused && attempt == 0) {
      continue;
    }
    if (conn->failure) {
      options_.metrics.Failed(*conn->failure);
    }
    conn.reset();
    co_await badGateway(c, reason, sent.timedOut ? 504 : 502);
    co_return Result<void>{};
  }

  const http::ResponseHeader& res = parser->Head();
  auto& rw = c.Response();
  if (res.result_int() == 101) {
    std::string_view offered = res[bhttp::field::upgrade];
    if (out.upgrade.empty() || !text::EqualFoldASCII(offered, out.upgrade)) {
      reason = "backend tried to switch protocol " + text::Quote(offered) + " when " +
               text::Quote(out.upgrade) + " was requested";
      conn.reset();
      co_await badGateway(c, reason);
      co_return Result<void>{};
    }
    co_return co_await switchProtocols(*conn, c, res);
  }

  copyResponseHeader(res, rw.Header());
  rw.SetStatus(res.result_int());
  rw.Header().reason(res.reason());
  bool reusable = false;
  if (conn->tls) {
    reusable = co_await relayBody(*conn->tls, *conn, c, *parser, options_);
  } else {
    reusable = co_await relayBody(conn->sock, *conn, c, *parser, options_);
  }
  // Back to the pool before the client hears the end, so its next request finds it there.
  if (reusable) {
    pool_->Put(std::move(conn), ex);
  }
  conn.reset();
  const http::Fields& trailers = parser->Trailers();
  bool finished = false;
  if (trailers.begin() == trailers.end()) {
    finished = (co_await rw.Finish()).has_value();
  } else {
    finished = co_await finishWithTrailers(rw, trailers);
  }
  if (!finished) {
    abortResponse(c);
  }
  co_return Result<void>{};
}

Result<std::shared_ptr<Handler>> New(std::string_view target, Options options) {
  auto t = ParseTarget(target);
  if (!t) {
    return std::unexpected(t.error());
  }
  return std::make_shared<Handler>(std::move(*t), options);
}

}  // namespace tessary::proxy

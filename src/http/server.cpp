/*
 * Serves HTTP/1.x over TCP: the server accepts sockets and gives each one a Connection whose Run
 * coroutine reads a header, runs the handler and finishes the response, then repeats while the
 * connection can be kept. Writes gather in pending_ and leave through send, which picks the body
 * framing when the header first goes out. Once the request body is consumed, a watcher read
 * notices a departing client or catches the next request's bytes in buffer_. Connection state has
 * no lock because it is touched on the connection's strand; the server's connection set is shared
 * between strands and guarded by a mutex. Shutdown first drains connections and then cancels those
 * left at the deadline.
 */
#include "http/server.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/percent.hpp"
#include "http/socket_write.hpp"

namespace tessary::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Awaiting with this token yields the error code as a value next to the result instead of throwing
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body bytes kept before they go out in one write (and one chunk).
constexpr std::size_t kFlushThreshold = 32 * 1024;
// An unread request body up to this size is drained so the connection can be reused.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bytes read and dropped after a closing response, so the kernel does not reset the connection
// (and lose the answer) over request bytes still unread.
constexpr std::size_t kLingerLimit = 256 * 1024;
// Limits the whole of lingeringClose, not one read, because the deadline is armed once before its
// loop.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// These errors come from a passing shortage or from one client that left before it was accepted,
// so AcceptLoop pauses and retries instead of ending the server. ENFILE, the system-wide file
// limit, is compared by number.
bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

// A dual-stack listener reports IPv4 clients as v4-mapped IPv6 addresses; they are turned back
// into dotted form. Real IPv6 addresses get brackets so that the colon before the port stays
// distinct.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    auto v6 = ep.address().to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format(
          "{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The Date field value, formatted once per second per thread.
std::string_view HTTPDateNow() {
  // The returned view points into this thread's buffer, which a later call rewrites, so the caller
  // must copy the text before the coroutine can suspend.
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> text{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {text.data(), len};
}

// Finds "\r\n\r\n" in `data` starting at `from`; npos when absent.
std::size_t FindHeaderEnd(std::string_view data, std::size_t from) {
  const auto pos = data.find("\r\n\r\n", from);
  return pos;
}

// A field line that starts with a space or tab continues the previous one (obs-fold), which
// peers may read differently; such requests are refused.
bool HasObsFold(std::string_view header) {
  // The header ends with an empty line, so its last '\n' has no following byte; the size test
  // stops the loop there.
  for (std::size_t pos = header.find('\n');
       pos != std::string_view::npos && pos + 1 < header.size();
       pos = header.find('\n', pos + 1)) {
    const char next = header[pos + 1];
    if (next == ' ' || next == '\t')
      return true;
  }
  return false;
}

// Splits a request-target into its escaped path and raw query.
bool SplitTarget(std::string_view method,
                 std::string_view target,
                 std::string_view& path,
                 std::string_view& query) {
  // path and query become views into target, so the caller has to copy them before the parser that
  // holds the target goes away. query stays empty when the target has none.
  query = {};
  if (target.empty())
    return false;
  if (target.front() == '/') {
    auto r = boost::urls::parse_origin_form(target);
    if (!r)
      return false;
    path = r->encoded_path();
    if (r->has_query())
      query = r->encoded_query();
    return true;
  }
  if (target == "*") {
    path = target;
    return true;
  }
  if (method == "CONNECT") {
    auto r = boost::urls::parse_authority(target);
    if (!r)
      return false;
    // The authority form names a host and port and has no path, so CONNECT succeeds with an empty
    // one.
    path = {};
    return true;
  }
  auto r = boost::urls::parse_absolute_uri(target);
  if (!r)
    return false;
  // The absolute form is reduced to path and query; its scheme and host are not passed on.
  path = r->encoded_path();
  if (r->has_query())
    query = r->encoded_query();
  return true;
}

// Result of reading one request header.
enum class HeaderRead { Ok, Closed, TooLarge, Bad };

}  // namespace

// One client connection. It is the Context and the ResponseWriter of the request it is serving;
// per-request state is reset between requests. Everything runs on the connection's strand.
class Connection final : public Context,
                         public ResponseWriter,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket);
  ~Connection() override;

  asio::awaitable<void> Run();

  // Called on the strand by the server at shutdown.
  void BeginDrain();
  void CancelNow();

  // Its slot is bound to Run in AcceptLoop, so emitting it cancels whatever Run or the handler
  // inside it is awaiting. onWatch and CancelNow emit it.
  asio::cancellation_signal cancel_signal_;

  // Context.
  const RequestHeader& Request() const override { return parser_->get().base(); }
  // This view and the ones from Request and Target point into parser_, which readHeader replaces
  // for the next request; they must not be kept beyond the handler.
  std::string_view Method() const override { return parser_->get().method_string(); }
  std::string_view Target() const override { return parser_->get().target(); }
  std::string_view EscapedPath() const override { return escaped_path_; }
  const std::string& Path() const override { return path_; }
  std::string_view RawQuery() const override { return raw_query_; }
  bool HasQueryParam(std::string_view name) const override;
  std::string_view RemoteAddr() const override { return remote_addr_; }
  bool IsTLS() const override { return false; }
  bool HasBody() const override { return has_body_; }
  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer buffer) override;
  const bhttp::fields& RequestTrailers() const override { return trailers_; }
  void Set(std::string key, std::any value) override;
  const std::any* Get(std::string_view key) const override;
  std::any* Get(std::string_view key) override;
  ResponseWriter& Response() override { return *this; }
  bool Cancelled() const override { return cancelled_; }
  asio::any_io_executor Executor() const override { return executor_; }
  std::pair<beast::tcp_stream*, beast::flat_buffer*> Hijack() override;

  // ResponseWriter.
  ResponseHeader& Header() override { return response_; }
  unsigned Status() const override { return response_.result_int(); }
  // Ignored once committed, because commit has already derived from the status whether the
  // response may have a body.
  void SetStatus(unsigned status) override {
    if (!committed_)
      response_.result(status);
  }
  bool Committed() const override { return committed_; }
  asio::awaitable<Result<void>> WriteHeader() override;
  asio::awaitable<Result<void>> Write(std::string_view data) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<void>> Finish(const bhttp::fields* trailers = nullptr) override;
  void Abort() override;

 private:
  void diag(std::string_view what);
  asio::awaitable<HeaderRead> readHeader();
  asio::awaitable<void> refuse(unsigned status, std::string_view reason);
  asio::awaitable<void> serveRequest();
  asio::awaitable<void> runHandler();
  void startWatch();
  void onWatch(const boost::system::error_code& ec, std::size_t n);
  asio::awaitable<void> waitWatchEnd();
  asio::awaitable<void> waitWatchStop();
  // The stream's timer is touched only when its state changes: arming and cancelling it take
  // the reactor's timer lock, shared by every connection.
  void armDeadline(Clock::time_point at) {
    // The deadline covers operations started on stream_. The watcher reads from the underlying
    // socket, so it is not limited by it.
    stream_.expires_at(at);
    deadline_armed_ = true;
  }
  void clearDeadline() {
    if (deadline_armed_)
      stream_.expires_never();
    deadline_armed_ = false;
  }
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingeringClose();
  void resetRequest();
  void bodyFinished();
  void commit();
  void decideFraming(bool finishing, const bhttp::fields* trailers);
  asio::awaitable<Result<void>> send(bool last,
                                     const bhttp::fields* trailers,
                                     std::string_view more = {});

  // Keeps the Impl alive while the connection runs. The Impl's set holds the connection in turn,
  // and remove() is what breaks that cycle.
  std::shared_ptr<Server::Impl> server_;
  asio::any_io_executor executor_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  bool first_request_ = true;
  // True while waiting for a request's first byte. BeginDrain may then close the socket at once,
  // since no response can be lost.
  bool idle_ = true;
  bool draining_ = false;
  bool closing_ = false;  // the connection ends after the current response

  // Request.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // Number of fields in the request header itself; bodyFinished takes later fields as trailers.
  std::size_t header_fields_ = 0;
  std::string escaped_path_;
  std::string path_;
  std::string raw_query_;
  bool has_body_ = false;
  bool body_done_ = false;
  bool body_broken_ = false;
  // Set by the first body read made before the response is committed, whether or not the client
  // sent an Expect header.
  bool sent_continue_ = false;
  bool client_gone_ = false;
  bool cancelled_ = false;
  bool hijacked_ = false;
  bool handler_running_ = false;
  bool watching_ = false;  // the connection watcher's read is outstanding
  bool deadline_armed_ = false;
  bhttp::fields trailers_;
  // Searched linearly. Pointers handed out by Get can dangle after a Set that adds a new key,
  // because the vector may reallocate.
  std::vector<std::pair<std::string, std::any>> values_;
  asio::cancellation_signal watch_signal_;
  // Who waits for the watcher's read to complete. It lives in that read's handler, so a read
  // dropped with the io_context takes the waiting coroutine with it.
  struct WatchWake {
    std::move_only_function<void()> waiter;
  };
  WatchWake* watch_wake_ = nullptr;  // while watching_
  std::array<char, 4096> peek_{};

  // Response.
  ResponseHeader response_;
  // committed_ means the status is fixed, sent_ that the header was handed to a write. Between the
  // two, the framing can still be chosen.
  bool committed_ = false;
  bool sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool broken_ = false;
  bool no_body_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool keep_alive_ = true;
  std::optional<std::uint64_t> content_length_;
  // Counts accepted bytes, including those still in pending_ and, for a response without a body,
  // those thrown away.
  std::uint64_t body_written_ = 0;
  // head_, pending_ and chunk_line_ are members so that the buffers given to a write stay valid
  // until it completes.
  std::string head_;
  std::string pending_;
  std::string chunk_line_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(ex),
        accept_strand(asio::make_strand(ex)),
        handler(std::move(h)),
        options(o),
        acceptor(accept_strand) {}

  // A strand for a new connection. Over the io_context's own executor type when that is what we
  // were given: a strand over the type-erased executor pays a second layer of type erasure on
  // every completion.
  asio::any_io_executor connectionStrand() const {
    if (const auto* io = executor.target<asio::io_context::executor_type>())
      return asio::make_strand(*io);
    return asio::make_strand(executor);
  }

  log::Logger& diag() {
    return options.diagnostics ? *options.diagnostics : log::Logger::Default();
  }

  // The flag is tested and the connection inserted under one lock. A connection is therefore
  // either in the set when Shutdown copies it or refused, and none slips through between.
  bool add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    if (shutting_down)
      return false;
    conns.insert(c);
    return true;
  }
  void remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  Handler handler;
  ServerOptions options;
  tcp::acceptor acceptor;
  unsigned short port = 0;
  // Guards conns and shutting_down, which the accept strand, the connection strands and the caller
  // of Shutdown all use.
  mutable std::mutex mu;
  std::unordered_set<std::shared_ptr<Connection>> conns;
  bool shutting_down = false;
};

Connection::Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
    : server_(std::move(server)), executor_(socket.get_executor()), stream_(std::move(socket)) {
  boost::system::error_code ec;
  // This fails when the client has already disconnected; the address is then left empty and the
  // first read reports the loss.
  const auto ep = stream_.socket().remote_endpoint(ec);
  remote_addr_ = ec ? std::string() : FormatEndpoint(ep);
  // send gathers a response's pieces into one write, so waiting to merge small packets would just
  // delay it.
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Lets a response go out in one sendmsg on the spot when the kernel takes it (WriteNowOrLater).
  stream_.socket().non_blocking(true, ec);
}

Connection::~Connection() = default;

void Connection::diag(std::string_view what) {
  server_->diag().Plain(fmt::format("http: {}: {}", remote_addr_, what));
}

void Connection::BeginDrain() {
  // A busy connection sees this flag when its framing is decided and after its handler, answers
  // with "Connection: close" and ends. An idle one has no such point, so its waiting read is
  // broken off below; readHeader then finds the flag set and returns Closed.
  draining_ = true;
  if (idle_) {
    boost::system::error_code ec;
    stream_.socket().cancel(ec);
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
}

void Connection::CancelNow() {
  draining_ = true;
  closing_ = true;
  // Makes serveRequest skip Finish, so a cancelled handler's partial response is not completed as
  // if it were whole.
  cancelled_ = true;
  cancel_signal_.emit(asio::cancellation_type::terminal);
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
}

bool Connection::HasQueryParam(std::string_view name) const {
  std::string_view q = raw_query_;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key == name)
      return true;
    // Decodes just the names that need it. Plus signs become spaces before percent decoding, so
    // "my+key" matches "my key" while an encoded "%2B" still gives a real plus.
    if (key.find_first_of("%+") != std::string_view::npos) {
      std::string plus(key);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      if (auto decoded = PercentDecode(plus); decoded && *decoded == name)
        return true;
    }
  }
  return false;
}

void Connection::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any* Connection::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key)
      return &v;
  }
  return nullptr;
}

std::any* Connection::Get(std::string_view key) {
  for (auto& [k, v] : values_) {
    if (k == key)
      return &v;
  }
  return nullptr;
}

std::pair<beast::tcp_stream*, beast::flat_buffer*> Connection::Hijack() {
  // Repeated calls return the same pointers. Stream and buffer stay owned by the connection, and
  // Run closes the socket after the handler returns, so the new protocol has to run to its end
  // inside the handler.
  if (!hijacked_) {
    hijacked_ = true;
    closing_ = true;
    // The handler owns the socket's reads from now on.
    if (watching_)
      watch_signal_.emit(asio::cancellation_type::terminal);
  }
  return {&stream_, &buffer_};
}

// Clears what belongs to one request. cancelled_, hijacked_, closing_ and draining_ are left alone
// because they end the connection and so hold for its whole life.
void Connection::resetRequest() {
  header_fields_ = 0;
  escaped_path_.clear();
  path_.clear();
  raw_query_.clear();
  has_body_ = false;
  body_done_ = false;
  body_broken_ = false;
  sent_continue_ = false;
  client_gone_ = false;
  trailers_.clear();
  values_.clear();
  response_ = ResponseHeader();
  response_.version(11);
  response_.result(bhttp::status::ok);
  committed_ = sent_ = finished_ = aborted_ = false;
  no_body_ = chunked_ = close_delimited_ = false;
  content_length_.reset();
  body_written_ = 0;
  head_.clear();
  pending_.clear();
}

asio::awaitable<void> Connection::Run() {
  // After a cancellation, later awaits in this coroutine would throw by default. Turning that off
  // lets the cleanup at the end run, including remove(), which Shutdown waits for.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!closing_ && !draining_) {
    const HeaderRead r = co_await readHeader();
    if (r == HeaderRead::Closed)
      break;
    if (r == HeaderRead::TooLarge) {
      co_await refuse(431, "request header too large");
      break;
    }
    if (r == HeaderRead::Bad)
      break;  // already answered
    co_await serveRequest();
  }
  // The watcher must be off the socket before lingeringClose starts reads of its own.
  co_await waitWatchEnd();
  boost::system::error_code ec;
  // A hijacked stream followed another protocol and a broken one has no answer left to protect, so
  // both are closed directly.
  if (!hijacked_ && !broken_ && stream_.socket().is_open())
    co_await lingeringClose();
  stream_.socket().close(ec);
  // The accept loop's completion handler still holds a reference, so dropping the set's one here
  // does not destroy the object while Run is finishing.
  server_->remove(shared_from_this());
}

asio::awaitable<HeaderRead> Connection::readHeader() {
  idle_ = true;
  const auto timeout = server_->options.read_header_timeout;
  const auto limit = server_->options.header_limit;
  // Bytes already buffered belong to a pipelined request, so the idle wait is skipped.
  if (buffer_.size() == 0) {
    // Before a keep-alive connection's next request there is no time limit; a new connection
    // must deliver its first request within the header timeout.
    if (first_request_) {
      armDeadline(Clock::now() + timeout);
    } else {
      clearDeadline();
    }
    if (watching_) {
      // The watcher's read of the previous request is still out: its bytes are this request's.
      co_await waitWatchStop();
    }
    // Tested again because the watcher may have filled the buffer during the wait.
    if (buffer_.size() == 0) {
      if (client_gone_ || draining_)
        co_return HeaderRead::Closed;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), kTuple);
      buffer_.commit(n);
      if (ec) {
        if (ec == beast::error::timeout)
          diag("timeout waiting for a request header");
        co_return HeaderRead::Closed;
      }
    }
    if (draining_)
      co_return HeaderRead::Closed;
  }
  idle_ = false;
  // A later request's header time counts from its first byte; the timer is only armed when the
  // header needs another read, as it mostly arrives whole.
  const auto deadline = first_request_ ? Clock::time_point::max() : Clock::now() + timeout;
  first_request_ = false;
  std::size_t scanned = 0;
  std::size_t end = std::string_view::npos;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Empty lines before a request line are ignored.
    std::size_t skip = 0;
    // Example: "\r\n\r\nGET" gives skip 4. Consuming moves the data, so the view is rebuilt and
    // the scan restarts at 0; a lone "\r" waits for its partner.
    while (skip + 1 < data.size() && data[skip] == '\r' && data[skip + 1] == '\n')
      skip += 2;
    if (skip > 0) {
      buffer_.consume(skip);
      scanned = 0;
      continue;
    }
    end = FindHeaderEnd(data, scanned);
    if (end != std::string_view::npos)
      break;
    // Without an end in sight the header is already over the limit, so reading stops here and the
    // buffer cannot keep growing.
    if (data.size() > limit) {
      clearDeadline();
      co_return HeaderRead::TooLarge;
    }
    // The last three bytes are searched again because the end mark can be split between reads.
    // With 100 bytes ending in "\r\n\r", scanned becomes 97 and a following "\n" completes the
    // match.
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    // On a first request the timer has been running since before its first read, so the max()
    // value above is not used and the whole header shares one timeout.
    if (!deadline_armed_)
      armDeadline(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), kTuple);
    buffer_.commit(n);
    if (ec) {
      // A timeout and unexpected errors are reported. A client that closes, or a read cancelled by
      // a drain, is normal and stays silent.
      if (ec == beast::error::timeout) {
        diag("timeout reading the request header");
      } else if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        diag(fmt::format("read error: {}", ec.message()));
      }
      co_return HeaderRead::Closed;
    }
  }
  clearDeadline();
  const std::size_t header_size = end + 4;
  // The size includes the closing empty line, and a header of exactly limit bytes passes. This
  // test is needed besides the one in the loop because one read can bring both the end mark and
  // too many bytes.
  if (header_size > limit)
    co_return HeaderRead::TooLarge;

  resetRequest();
  std::string_view header(static_cast<const char*>(buffer_.data().data()), header_size);
  if (HasObsFold(header)) {
    co_await refuse(400, "obsolete line folding in the request header");
    co_return HeaderRead::Bad;
  }
  // A parser handles one message, so each request gets a new one. This invalidates views into the
  // previous request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limit + 4));
  // Bodies are streamed through ReadBody and not held here, so the parser sets no limit on their
  // size.
  parser_->body_limit(boost::none);
  // The parser stops after the header, leaving body bytes in buffer_ for ReadBody.
  parser_->eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(asio::buffer(header.data(), header.size()), ec);
  if (ec || !parser_->is_header_done()) {
    if (ec == bhttp::error::header_limit)
      co_return HeaderRead::TooLarge;
    // Named first: g++ 12 destroys class temporaries of a ?: inside co_await twice.
    const std::string why = ec ? ec.message() : std::string("incomplete");
    const std::string reason = fmt::format("malformed request: {}", why);
    co_await refuse(400, reason);
    co_return HeaderRead::Bad;
  }
  buffer_.consume(used);
  const auto& req = parser_->get();
  const bool has_te = req.find(bhttp::field::transfer_encoding) != req.end();
  const bool has_cl = req.find(bhttp::field::content_length) != req.end();
  // With both a length and a transfer coding, or a coding that does not end in chunked, two
  // readers could disagree on where the body ends and the next request begins.
  if (has_te && (has_cl || !parser_->chunked())) {
    co_await refuse(400, "ambiguous or unsupported request framing");
    co_return HeaderRead::Bad;
  }
  std::string_view path;
  std::string_view query;
  const bool split = SplitTarget(req.method_string(), req.target(), path, query);
  auto decoded_path = PercentDecode(path);
  if (!split || !decoded_path) {
    co_await refuse(400, "malformed request target");
    co_return HeaderRead::Bad;
  }
  path_ = std::move(*decoded_path);
  escaped_path_.assign(path);
  raw_query_.assign(query);
  header_fields_ = static_cast<std::size_t>(std::distance(req.begin(), req.end()));
  // A chunked request counts as having a body even if it turns out to be empty, since that is not
  // known until its first chunk is read.
  has_body_ = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
  // Already true when the header announces no body, which lets serveRequest start the watcher
  // before the handler.
  body_done_ = parser_->is_done();
  keep_alive_ = req.keep_alive();
  co_return HeaderRead::Ok;
}

// Builds the answer by hand because a refused header may have left no usable request or response
// state. The status line's text doubles as the body: "400 Bad Request" gives Content-Length 15.
// The connection ends afterwards, as the start of a next request cannot be relied on.
asio::awaitable<void> Connection::refuse(unsigned status, std::string_view reason) {
  diag(fmt::format("{} {}", status, reason));
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  const std::string body = fmt::format("{} {}", status, std::string_view(text.data(), text.size()));
  const std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body,
      body.size(),
      body);
  // Bounds the time a client that does not read can hold the connection.
  armDeadline(Clock::now() + std::chrono::seconds(5));
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(msg), kTuple);
  clearDeadline();
  if (ec)
    broken_ = true;
  closing_ = true;
}

asio::awaitable<void> Connection::serveRequest() {
  if (draining_)
    keep_alive_ = false;
  // While the handler runs, a read on the connection notices a client that goes away (and
  // cancels the handler through the connection's cancellation slot) or keeps the bytes of a
  // pipelined next request. It starts once the request body has been consumed.
  handler_running_ = true;
  if (body_done_)
    startWatch();
  co_await runHandler();
  handler_running_ = false;
  // A handler may return without finishing its response; the end is sent for it here. Aborted and
  // cancelled responses are left incomplete on purpose.
  if (!hijacked_ && !aborted_ && !broken_ && !finished_ && !cancelled_) {
    auto fin = co_await Finish();
    (void)fin;
  }
  if (!hijacked_ && !aborted_ && !broken_ && !cancelled_ && !client_gone_ && finished_ &&
      keep_alive_ && !draining_ && body_done_) {
    // The connection stays: the watcher's read, if still out, brings the next request, which
    // saves cancelling it and starting another.
    co_return;
  }
  co_await waitWatchEnd();
  // Whatever of these happened, the place where the next response would begin is undefined or the
  // socket is no longer ours, so no further request is read.
  if (hijacked_ || aborted_ || broken_ || cancelled_ || !finished_) {
    closing_ = true;
    co_return;
  }
  if (!keep_alive_ || draining_) {
    closing_ = true;
    co_return;
  }
  if (!body_done_) {
    // A client still waiting for "100 Continue" has not sent its body: there is nothing to
    // drain, and the next bytes could be either that body or a new request.
    if (!sent_continue_ && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      closing_ = true;
      co_return;
    }
    // The unread body has to go first, or its bytes would be parsed as the next request line.
    const bool drained = co_await drainBody();
    if (!drained)
      closing_ = true;
  }
}

asio::awaitable<void> Connection::runHandler() {
  std::exception_ptr failure;
  try {
    auto result = co_await server_->handler(*this);
    if (!result && !committed_) {
      // Handlers give errors to the framework's error handler; one that escapes it still gets a
      // plain answer.
      diag(fmt::format("unhandled error: {}", result.error().Message()));
      response_.result(bhttp::status::internal_server_error);
      response_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      // The text waits in pending_ and serveRequest's Finish sends it. With no Content-Length set
      // by the handler, the header then announces 22 bytes.
      auto w = co_await Write("Internal Server Error\n");
      (void)w;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      diag(fmt::format("handler failed: {}", e.what()));
    } catch (...) {
      diag("handler failed with an unknown exception");
    }
    // Keeps serveRequest from finishing the response. The client sees the connection close, with
    // whatever had been flushed before the exception.
    aborted_ = true;
  }
}

void Connection::startWatch() {
  // One watcher read at a time, since peek_ and watch_wake_ serve a single one. With bytes already
  // buffered the next request has begun to arrive and no read is started.
  if (watching_ || hijacked_ || client_gone_ || buffer_.size() > 0)
    return;
  watching_ = true;
  auto wake = std::make_unique<WatchWake>();
  // The read's handler owns the object; this bare pointer is valid until onWatch clears it, and
  // waitWatchStop uses it to leave its waiter.
  watch_wake_ = wake.get();
  stream_.socket().async_read_some(
      asio::buffer(peek_),
      asio::bind_cancellation_slot(watch_signal_.slot(),
                                   [self = shared_from_this(), wake = std::move(wake)](
                                       const boost::system::error_code& ec, std::size_t n) {
                                     // Runs before the waiter so that the resumed coroutine finds
                                     // watching_ cleared and the bytes in buffer_.
                                     self->onWatch(ec, n);
                                     // Resumed right here, on the connection's strand: no trip
                                     // through the scheduler.
                                     if (wake->waiter) {
                                       auto waiter = std::move(wake->waiter);
                                       std::move(waiter)();
                                     }
                                   }));
}

void Connection::onWatch(const boost::system::error_code& ec, std::size_t n) {
  watching_ = false;
  watch_wake_ = nullptr;
  if (n > 0) {
    // The next pipelined request (or, after Hijack, the upgraded protocol's first bytes).
    auto dst = buffer_.prepare(n);
    std::memcpy(dst.data(), peek_.data(), n);
    buffer_.commit(n);
    return;
  }
  // operation_aborted comes from our own cancel, not from the client. After a hijack, the state of
  // the socket is the handler's concern.
  if (!ec || ec == asio::error::operation_aborted || hijacked_)
    return;
  // An end of stream counts as well, so a client that closes just its sending side while the
  // handler runs also cancels it.
  client_gone_ = true;
  closing_ = true;
  if (handler_running_) {
    cancelled_ = true;
    cancel_signal_.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> Connection::waitWatchEnd() {
  // Cancelling only asks the read to stop; it can still complete with bytes, which onWatch keeps.
  // Hence the wait that follows. waitWatchStop alone is for callers that want the read to bring
  // data.
  if (watching_)
    watch_signal_.emit(asio::cancellation_type::terminal);
  co_await waitWatchStop();
}

asio::awaitable<void> Connection::waitWatchStop() {
  if (!watching_)
    co_return;
  // Turns the watcher's completion into something a coroutine can await: the coroutine's
  // resumption is stored as the waiter and called from the read's handler. There is room for one
  // waiter.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        if (watch_wake_ != nullptr) {
          watch_wake_->waiter = [h = std::move(handler)]() mutable { std::move(h)(); };
        } else {
          asio::post(std::move(handler));
        }
      },
      asio::use_awaitable);
}

void Connection::bodyFinished() {
  // ReadBody can arrive here again after the end, and the trailers must be copied once.
  if (body_done_)
    return;
  body_done_ = true;
  // Fields after the header's own are the chunked body's trailers.
  const auto& req = parser_->get();
  std::size_t i = 0;
  for (const auto& f : req) {
    if (i++ >= header_fields_)
      trailers_.insert(f.name_string(), f.value());
  }
  // Until now the socket's reads belonged to the body. During drainBody the handler is no longer
  // running, so no watcher starts and readHeader does the next read.
  if (handler_running_)
    startWatch();
}

// Returns the number of bytes placed in buffer, and 0 at the end of the body or for an empty
// buffer. A failed read is remembered in body_broken_, so later calls fail without touching the
// socket.
asio::awaitable<Result<std::size_t>> Connection::ReadBody(asio::mutable_buffer buffer) {
  if (hijacked_)
    co_return Fail("request body: connection hijacked");
  if (body_broken_)
    co_return Fail("request body: read failed earlier");
  if (body_done_ || parser_->is_done()) {
    bodyFinished();
    co_return 0;
  }
  if (buffer.size() == 0)
    co_return 0;
  // "100 Continue" goes out when the handler first wants the body, so a handler that rejects the
  // request unread spares the client the upload. Once a final status is committed, the interim one
  // no longer fits.
  if (!sent_continue_ && !committed_) {
    sent_continue_ = true;
    const auto expect = parser_->get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && parser_->get().version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) {
        body_broken_ = true;
        client_gone_ = true;
        co_return Fail(fmt::format("request body: {}", ec.message()));
      }
    }
  }
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTuple);
    // The parser lowers body.size as it fills the buffer: with 8192 offered and 3192 left, got is
    // 5000. need_buffer just says that the space is full.
    const std::size_t got = buffer.size() - parser_->get().body().size;
    if (ec == bhttp::error::need_buffer)
      ec = {};
    if (ec) {
      body_broken_ = true;
      keep_alive_ = false;
      // Errors of the parser's category mean malformed framing and become a 400. partial_message
      // and end_of_stream share that category but mean that the client stopped sending, so they
      // are handled like socket errors.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
          ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
        diag(fmt::format("malformed request body: {}", ec.message()));
        co_return Fail(Error::HTTP(400, "Bad Request", Error(ec.message())));
      }
      client_gone_ = true;
      co_return Fail(fmt::format("request body: {}", ec.message()));
    }
    if (parser_->is_done())
      bodyFinished();
    // A read may consume only chunk framing and give no data. Returning 0 then would look like the
    // end of the body, so the loop reads on.
    if (got > 0 || parser_->is_done())
      co_return got;
  }
}

asio::awaitable<bool> Connection::drainBody() {
  if (body_broken_)
    co_return false;
  // A known length over the limit is given up before any reading. A chunked body has no known
  // length and is stopped by the running total instead.
  if (parser_->content_length_remaining() && *parser_->content_length_remaining() > kDrainLimit) {
    co_return false;
  }
  std::array<char, 8192> sink{};
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto r = co_await ReadBody(asio::buffer(sink));
    if (!r)
      co_return false;
    total += *r;
    if (total > kDrainLimit)
      co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::lingeringClose() {
  boost::system::error_code ec;
  // Tells the client that the response is over while its remaining bytes can still be received.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec)
    co_return;
  armDeadline(Clock::now() + kLingerTime);
  std::size_t total = 0;
  std::array<char, 4096> sink{};
  while (total < kLingerLimit) {
    // Ends on the client's close, an error or the deadline, whichever comes first.
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
    total += n;
    if (rec)
      break;
  }
  clearDeadline();
}

void Connection::commit() {
  if (committed_)
    return;
  committed_ = true;
  const unsigned status = response_.result_int();
  // HEAD and these statuses have no body on the wire. Write then counts the bytes and drops them.
  no_body_ = parser_->get().method() == bhttp::verb::head || (status >= 100 && status < 200) ||
             status == 204 || status == 304;
  auto cl = response_.find(bhttp::field::content_length);
  if (cl != response_.end()) {
    std::uint64_t v = 0;
    const auto s = cl->value();
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole value has to be a number. "12a" parses as 12 but stops early, so the field is
    // removed and the framing is chosen as if none had been given.
    if (e == std::errc() && p == s.data() + s.size()) {
      content_length_ = v;
    } else {
      response_.erase(bhttp::field::content_length);
    }
  }
}

// Chooses the body framing just before the header goes out. With the whole body at hand
// (finishing before anything was sent) its length is known and announced.
void Connection::decideFraming(bool finishing, const bhttp::fields* trailers) {
  // Transfer codings a handler passes on (a proxied body compressed for the transfer) stay in
  // front of the chunked framing chosen here; a length cannot describe such a body.
  std::string codings(response_[bhttp::field::transfer_encoding]);
  if (beast::iequals(codings, "chunked"))
    codings.clear();  // asking for the framing chosen here anyway
  response_.erase(bhttp::field::transfer_encoding);
  const unsigned status = response_.result_int();
  const bool informational = status >= 100 && status < 200;
  if (!content_length_ && !informational && status != 204 && status != 304) {
    // Trailers can be carried by chunked framing alone, so with them the length is not used even
    // if the body is complete.
    if (finishing && (trailers == nullptr || no_body_) && (codings.empty() || no_body_)) {
      // Nothing was sent before, so pending_ is the entire body. For HEAD the discarded bytes are
      // counted instead, which announces the length that they would have had.
      content_length_ = no_body_ ? body_written_ : pending_.size();
      // A HEAD handler that wrote nothing does not know the length; announcing 0 would claim an
      // empty body for GET.
      if (!(no_body_ && body_written_ == 0 && parser_->get().method() == bhttp::verb::head)) {
        response_.set(bhttp::field::content_length, std::to_string(*content_length_));
      }
    } else if (!no_body_) {
      // A handler's own "gzip" coding becomes "gzip, chunked". HTTP/1.0 has no chunks, so there
      // the close marks the end of the body and the connection cannot be kept.
      if (parser_->get().version() >= 11) {
        chunked_ = true;
        response_.set(bhttp::field::transfer_encoding,
                      codings.empty() ? std::string("chunked") : codings + ", chunked");
      } else {
        close_delimited_ = true;
        keep_alive_ = false;
      }
    }
  }
  if (!informational) {
    const auto conn = response_[bhttp::field::connection];
    if (beast::iequals(conn, "close"))
      keep_alive_ = false;
    if (draining_)
      keep_alive_ = false;
    // A request body the connection will not drain ends it; say so while the header can.
    if (!body_done_ && keep_alive_) {
      // Has to agree with the choices in serveRequest and drainBody; otherwise the header would
      // promise a connection that is then closed.
      const auto remaining = parser_->content_length_remaining();
      if ((!sent_continue_ &&
           beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) ||
          (remaining && *remaining > kDrainLimit)) {
        keep_alive_ = false;
      }
    }
    if (!keep_alive_) {
      response_.set(bhttp::field::connection, "close");
    } else if (parser_->get().version() < 11) {
      // An HTTP/1.0 client expects a close unless told otherwise.
      response_.set(bhttp::field::connection, "keep-alive");
    }
    if (response_.find(bhttp::field::date) == response_.end()) {
      response_.set(bhttp::field::date, HTTPDateNow());
    }
  }
  head_.clear();
  const auto reason = response_.reason();
  std::string_view why(reason.data(), reason.size());
  if (why.empty()) {
    const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    why = std::string_view(r.data(), r.size());
    // The library's placeholder for an unknown code is not sent; the status line then ends with
    // the space after the number.
    if (why == "<unknown-status>")
      why = {};
  }
  head_.append("HTTP/1.1 ");
  head_.append(std::to_string(status));
  head_.push_back(' ');
  head_.append(why);
  head_.append("\r\n");
  for (const auto& f : response_) {
    head_.append(f.name_string().data(), f.name_string().size());
    head_.append(": ");
    head_.append(f.value().data(), f.value().size());
    head_.append("\r\n");
  }
  head_.append("\r\n");
}

// Sends the header (the first time), the pending body bytes followed by `more` (the caller's
// buffer, written in place so large pieces are not copied), and with `last` the body's end.
asio::awaitable<Result<void>> Connection::send(bool last,
                                               const bhttp::fields* trailers,
                                               std::string_view more) {
  // Room for the largest case: header, chunk size line, pending bytes, more, the chunk's line end
  // and the closing tail.
  std::array<asio::const_buffer, 6> bufs;
  std::size_t count = 0;
  if (!sent_) {
    // Has to run first, because it fills head_ and sets chunked_, which the code below depends on.
    decideFraming(last, trailers);
    bufs[count++] = asio::buffer(head_);
    sent_ = true;
  }
  std::string tail;
  const std::size_t body = pending_.size() + more.size();
  // An empty chunk must not be written, since size 0 ends a chunked body. Pending and new bytes
  // share one chunk: 1000 pending and 32000 more give the size line "80e8".
  if (body > 0) {
    if (chunked_) {
      chunk_line_ = fmt::format("{:x}\r\n", body);
      bufs[count++] = asio::buffer(chunk_line_);
    }
    if (!pending_.empty())
      bufs[count++] = asio::buffer(pending_);
    if (!more.empty())
      bufs[count++] = asio::buffer(more.data(), more.size());
    if (chunked_)
      bufs[count++] = asio::buffer("\r\n", 2);
  }
  if (last && chunked_) {
    tail = "0\r\n";
    if (trailers != nullptr) {
      for (const auto& f : *trailers) {
        tail.append(f.name_string().data(), f.name_string().size());
        tail.append(": ");
        tail.append(f.value().data(), f.value().size());
        tail.append("\r\n");
      }
    }
    tail.append("\r\n");
    bufs[count++] = asio::buffer(tail);
  }
  if (count == 0)
    co_return Result<void>{};
  // The buffers refer to the strings above and to the caller's data, so none of them may change
  // until this returns; pending_ is cleared after it for that reason.
  auto [ec, n] = co_await WriteNowOrLater(
      stream_, stream_.socket(), std::span<const asio::const_buffer>(bufs.data(), count));
  pending_.clear();
  if (ec) {
    broken_ = true;
    keep_alive_ = false;
    co_return Fail(fmt::format("write response: {}", ec.message()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::WriteHeader() {
  if (aborted_ || hijacked_)
    co_return Fail("response aborted");
  // Fixes status and headers without sending them. They travel with the first body bytes, or with
  // the end, when the length may still become known.
  commit();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::Write(std::string_view data) {
  if (aborted_ || finished_ || hijacked_)
    co_return Fail("write after the response ended");
  if (broken_)
    co_return Fail("write response: connection broken");
  commit();
  if (no_body_) {
    body_written_ += data.size();
    co_return Result<void>{};
  }
  // The piece is refused as a whole and not counted; a partial write would leave the handler
  // unsure what was sent.
  if (content_length_ && body_written_ + data.size() > *content_length_) {
    co_return Fail("wrote more than the declared Content-Length");
  }
  body_written_ += data.size();
  // With 30000 bytes pending, 2000 more are copied and wait, while 3000 more reach 33000, over the
  // limit of 32768, and everything goes out at once. data then has to stay alive until the write
  // completes.
  if (pending_.size() + data.size() >= kFlushThreshold)
    co_return co_await send(false, nullptr, data);
  pending_.append(data);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::Flush() {
  if (aborted_ || finished_ || hijacked_)
    co_return Fail("flush after the response ended");
  if (broken_)
    co_return Fail("write response: connection broken");
  commit();
  // Sends the header even with no body yet. The final length is unknown at that point, so without
  // a declared one an HTTP/1.1 body becomes chunked.
  co_return co_await send(false, nullptr);
}

asio::awaitable<Result<void>> Connection::Finish(const bhttp::fields* trailers) {
  if (finished_)
    co_return Result<void>{};
  if (aborted_ || hijacked_)
    co_return Fail("response aborted");
  if (broken_)
    co_return Fail("write response: connection broken");
  commit();
  auto r = co_await send(true, trailers);
  // Set after a failed write too, so serveRequest does not try to finish again; broken_ records
  // the failure.
  finished_ = true;
  if (!r)
    co_return r;
  if (content_length_ && !no_body_ && body_written_ < *content_length_) {
    // The client was promised more bytes than it got; only closing tells it so.
    diag("response shorter than its Content-Length");
    broken_ = true;
    keep_alive_ = false;
  }
  co_return Result<void>{};
}

void Connection::Abort() {
  aborted_ = true;
  keep_alive_ = false;
  closing_ = true;
  // Unsent bytes are dropped and no final chunk is written, so a response already under way stays
  // visibly incomplete when Run closes the socket.
  pending_.clear();
}

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(handler), options)) {}

Server::~Server() {
  // Stops accepting. Open connections hold the Impl through their own shared pointers and are not
  // ended here.
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view addr) {
  // The last colon separates the port, since an IPv6 host contains colons itself.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  auto [p, e] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Rejects an empty port, signs, trailing characters and values above 65535. Port 0 passes and
  // lets the system choose one.
  if (port_text.empty() || e != std::errc() || p != port_text.data() + port_text.size() ||
      port > 65535) {
    return Fail(fmt::format("invalid port {:?}", std::string(port_text)));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host, as in ":8080", means every interface; Listen makes this IPv6 socket accept IPv4
  // as well.
  if (host.empty())
    return tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec)
    return tcp::endpoint(address, static_cast<unsigned short>(port));
  // A host name: resolved once at start.
  asio::io_context io;
  // Blocks the calling thread during the lookup, on a private io_context that runs nothing else.
  // The first address found is used.
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("lookup {}: {}", std::string(host), ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

Result<void> Server::Listen(std::string_view addr) {
  auto wrap = [&](std::string_view why) {
    return Fail(fmt::format("listen tcp {}: {}", std::string(addr), std::string(why)));
  };
  auto ep = ParseListenAddress(addr);
  if (!ep)
    return wrap(ep.error().Message());
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  auto open_bind = [&](const tcp::endpoint& e) {
    ec = {};
    // The second attempt needs a fresh socket, as the first one may be open with the wrong
    // protocol.
    if (acc.is_open())
      acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec)
      return;
    // Allows a restart to bind the port while old connections on it are still in their closing
    // wait.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (e.address().is_v6() && e.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    // A refused socket option is not fatal; the outcome is decided by bind and listen.
    ec = {};
    acc.bind(e, ec);
    if (ec)
      return;
    acc.listen(asio::socket_base::max_listen_connections, ec);
  };
  open_bind(*ep);
  // Any failure on the IPv6 wildcard leads here, and the error reported is then that of the IPv4
  // attempt.
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    open_bind(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec)
    return wrap(ec.message());
  // Asked of the socket because a requested port of 0 has been replaced by a real one.
  impl_->port = acc.local_endpoint(ec).port();
  return {};
}

unsigned short Server::Port() const {
  return impl_->port;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

namespace {

asio::awaitable<Result<void>> AcceptLoop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    // The accepted socket is created on a strand of its own, which Connection takes over as its
    // executor. Connections thus run in parallel with each other, but each one's handlers do not
    // overlap.
    auto [ec, socket] = co_await impl->acceptor.async_accept(impl->connectionStrand(), kTuple);
    if (ec) {
      {
        // Shutdown closes the acceptor, and the accept then fails as planned. The inner scope
        // releases the lock before the coroutine can suspend.
        std::lock_guard lock(impl->mu);
        if (impl->shutting_down)
          co_return Result<void>{};
      }
      if (ec == asio::error::operation_aborted)
        co_return Result<void>{};
      if (IsTransientAcceptError(ec)) {
        impl->diag().Plain(fmt::format("http: accept error: {}; retrying", ec.message()));
        // Without the pause, a lasting shortage of descriptors would make this loop spin.
        asio::steady_timer pause(impl->accept_strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return Fail(fmt::format("accept: {}", ec.message()));
    }
    auto conn = std::make_shared<Connection>(impl, std::move(socket));
    // Shutdown began while this client was being accepted; dropping conn closes its socket.
    if (!impl->add(conn)) {
      co_return Result<void>{};
    }
    auto strand = conn->Executor();
    // The completion handler holds conn, which keeps the object alive for as long as Run's frame
    // uses it.
    asio::co_spawn(
        strand,
        conn->Run(),
        asio::bind_cancellation_slot(
            conn->cancel_signal_.slot(), [conn, impl](std::exception_ptr e) {
              if (!e)
                return;
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& ex) {
                impl->diag().Plain(fmt::format("http: connection failed: {}", ex.what()));
              } catch (...) {
                impl->diag().Plain("http: connection failed");
              }
              // Run removes the connection itself on a normal end. An exception skips that, and an
              // entry left behind would keep Shutdown waiting until its deadline.
              impl->remove(conn);
            }));
  }
}

}  // namespace

asio::awaitable<Result<void>> Server::Serve() {
  if (!impl_->acceptor.is_open())
    co_return Fail("serve: not listening");
  // Runs the loop on the strand to which Shutdown posts its close, so the acceptor is not used by
  // both at once.
  auto result =
      co_await asio::co_spawn(impl_->accept_strand, AcceptLoop(impl_), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<void>> Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Set under the same lock that copies the set, before the acceptor is closed, so the accept
    // loop recognises the resulting error as a shutdown.
    impl_->shutting_down = true;
    conns.assign(impl_->conns.begin(), impl_->conns.end());
  }
  asio::post(impl_->accept_strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& c : conns) {
    // Posted to the connection's strand because BeginDrain changes flags that Run reads without a
    // lock.
    asio::post(c->Executor(), [c] { c->BeginDrain(); });
  }
  // Lets go of the copies so that connections can be destroyed as soon as they end.
  conns.clear();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  // Connections end on their own strands; polling the count keeps this free of cross-strand
  // signalling, and shutdown happens once per process.
  while (OpenConnections() > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec)
      break;
  }
  if (OpenConnections() == 0)
    co_return Result<void>{};
  {
    std::lock_guard lock(impl_->mu);
    // Copied again, since just the connections that outlasted the deadline are to be cancelled.
    conns.assign(impl_->conns.begin(), impl_->conns.end());
  }
  for (auto& c : conns) {
    asio::post(c->Executor(), [c] { c->CancelNow(); });
  }
  conns.clear();
  // Give the cancelled handlers a moment to unwind before the caller tears things down.
  const auto grace = Clock::now() + std::chrono::seconds(1);
  while (OpenConnections() > 0 && Clock::now() < grace) {
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec)
      break;
  }
  // Returned even if the cancelled connections ended within the grace second, because they did not
  // finish on their own. The call can therefore last about a second longer than deadline.
  co_return Fail("context deadline exceeded");
}

}  // namespace tessary::http

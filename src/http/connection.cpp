#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/free_list.hpp"
#include "common/percent.hpp"
#include "common/spare_texts.hpp"
#include "common/text.hpp"
#include "http/draining_read.hpp"
#include "http/loop_hint.hpp"
#include "http/server_impl.hpp"
#include "http/socket_write.hpp"
#include "http/target.hpp"

namespace tessary::http {

namespace {

using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room offered to one read from the client.
constexpr std::size_t kReadSize = 16 * 1024;
// Room for the first read of a request (and held while a kept-alive connection is idle); a
// request head that does not fit is read on in kReadSize steps (a browser's often takes two).
constexpr std::size_t kIdleReadSize = 1024;
// An unread request body up to this size is drained so the connection can be reused.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bytes read and dropped after a closing response, so the kernel does not reset the connection
// (and lose the answer) over request bytes still unread.
constexpr std::size_t kLingerLimit = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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

// The methods the server takes from a client, as OPTIONS * lists them: every one HTTP defines
// but CONNECT. Whether a path takes one is for its route to say (405 when it does not).
constexpr std::string_view kServerMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE";

// Finds "\r\n\r\n" in `data` starting at `from`; npos when absent.
std::size_t FindHeaderEnd(std::string_view data, std::size_t from) {
  const auto pos = data.find("\r\n\r\n", from);
  return pos;
}

// A field line that starts with a space or tab continues the previous one (obs-fold), which
// peers may read differently; such requests are refused.
bool HasObsFold(std::string_view header) {
  for (std::size_t pos = header.find('\n');
       pos != std::string_view::npos && pos + 1 < header.size();
       pos = header.find('\n', pos + 1)) {
    const char next = header[pos + 1];
    if (next == ' ' || next == '\t')
      return true;
  }
  return false;
}

// True for a Transfer-Encoding of exactly one coding, "chunked" (in any case, with optional
// whitespace around it).
bool IsPlainChunked(std::string_view value) {
  return text::EqualFoldASCII(text::TrimOWS(value), "chunked");
}

// Caps the connection's buffer while a request body is read into it: a chunk's line and the
// trailer section are read whole before they are parsed, and a client could otherwise make
// either as long as it likes. At `limit` bytes (or what the buffer holds already, if more) the
// read fails with http::error::buffer_overflow.
class UnparsedLimit {
 public:
  UnparsedLimit(beast::flat_buffer& buffer, std::size_t limit)
      : buffer_(buffer), max_(buffer.max_size()) {
    buffer_.max_size(std::max(limit, buffer_.size()));
  }
  ~UnparsedLimit() { buffer_.max_size(max_); }
  UnparsedLimit(const UnparsedLimit&) = delete;
  UnparsedLimit& operator=(const UnparsedLimit&) = delete;

 private:
  beast::flat_buffer& buffer_;
  std::size_t max_;
};

// Whether the unparsed start of a chunked body, `unparsed`, is the trailer section: the parser
// keeps a chunk's line until it is whole, and the last chunk's until the trailer section after
// it is, so a whole line there is the last chunk's. (The end of the chunk before comes first.)
bool InTrailerSection(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n"))
    unparsed.remove_prefix(2);
  return unparsed.find("\r\n") != std::string_view::npos;
}

// Beast's request parser with the body dropped: it meets in a message's bytes the errors a
// parser reading that message for a handler would.
class FramingCheck final : public bhttp::basic_parser<true> {
  using error_code = boost::system::error_code;
  using string_view = beast::string_view;
  void on_request_impl(bhttp::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The framing error in `received`, a chunked request's head and the part of its body read
// with it; none when what is there is well formed (an unfinished body included). The head is
// parsed again, which only a chunked request costs.
boost::system::error_code BrokenChunks(asio::const_buffer received, std::size_t header_limit) {
  FramingCheck check;
  check.header_limit(static_cast<std::uint32_t>(header_limit));
  check.body_limit(boost::none);
  check.eager(true);
  boost::system::error_code ec;
  check.put(received, ec);
  if (ec == bhttp::error::need_more)
    ec = {};
  return ec;
}

}  // namespace

Connection::Connection(std::shared_ptr<Server::Impl> server,
                       tcp::socket socket,
                       std::size_t loop,
                       bool kept_alive)
    : server_(std::move(server)),
      loop_(loop),
      executor_(socket.get_executor()),
      stream_(std::move(socket)),
      first_request_(!kept_alive),
      just_moved_(kept_alive),
      response_(stream_, *this) {
  boost::system::error_code ec;
  const auto ep = stream_.socket().remote_endpoint(ec);
  remote_addr_ = ec ? std::string() : FormatEndpoint(ep);
  stream_.socket().set_option(tcp::no_delay(true), ec);
  if (!kept_alive)  // a moved connection's socket keeps it
    EnableDrainReports(stream_.socket());
  // Lets a response go out in one sendmsg on the spot when the kernel takes it (WriteNow).
  stream_.socket().non_blocking(true, ec);
}

Connection::~Connection() {
  // Only still in a sweep when its loop was torn down under it.
  leaveSweep(SweepOf::Idle);
  leaveSweep(SweepOf::Watch);
  {
    const auto lock = lockWaits(*server_, loop_);
    auto& waits = server_->loops[loop_]->waits;
    waits.Leave(idle_wait_);
    waits.Leave(body_wait_);
    waits.Leave(send_wait_);
  }
  server_->loops[loop_]->live.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::diag(std::string_view what) {
  // What a client did (a timeout, a refused request, a reset): information, not a fault here.
  server_->diag().Info(fmt::format("http: {}", what), {{"remote_addr", remote_addr_}});
}

void Connection::fault(std::string_view what) {
  server_->diag().Error(fmt::format("http: {}", what), {{"remote_addr", remote_addr_}});
}

void Connection::BeginDrain() {
  draining_ = true;
  if (state_ == ConnectionState::Idle) {
    boost::system::error_code ec;
    stream_.socket().cancel(ec);
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
}

void Connection::CancelNow() {
  draining_ = true;
  cut_ = !cancelled_;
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
    if (key.find_first_of("%+") != std::string_view::npos) {
      std::string plus(key);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      if (auto decoded = PercentDecode(plus); decoded && *decoded == name)
        return true;
    }
  }
  return false;
}

const Fields& Connection::RequestTrailers() const {
  static const Fields none;
  return trailers_ ? *trailers_ : none;
}

void Connection::claimRead(Reader who) {
  assert(reader_ == Reader::None && "a second reader on the connection's buffer");
  reader_ = who;
}

void Connection::releaseRead(Reader who) {
  assert(reader_ == who && "a read turn given back by another reader than its holder");
  (void)who;
  reader_ = Reader::None;
}

std::pair<beast::tcp_stream*, beast::flat_buffer*> Connection::Hijack() {
  if (state_ != ConnectionState::Hijacked) {
    // The handler awaits no body read while it takes the stream; a watcher still out is
    // cancelled below and, seeing Hijacked, reads nothing: the tunnel's turn starts now.
    assert(reader_ == Reader::None || reader_ == Reader::Watch);
    reader_ = Reader::Tunnel;
    state_ = ConnectionState::Hijacked;
    // Whatever the handler wrote through the response is given up with it.
    response_.Abort();
    // A tunnel is not drained: shutdown waits for requests, and cuts tunnels when it ends.
    server_->toTunnels(shared_from_this());
    // The handler owns the socket's reads from now on.
    if (watching_)
      watch_signal_.emit(asio::cancellation_type::terminal);
  }
  return {&stream_, &buffer_};
}

namespace {

// The memory of parsers given back on a thread, for that thread's next requests: a kept-alive
// connection holds no parser between requests, and a request still costs no allocation for one.
thread_local FreeList<256> t_parserBlocks;

// Requests being served on this thread's loop. Counted only where a loop has a thread of its
// own: elsewhere a request can resume on another thread than the one that counted it.
thread_local int t_serving = 0;

// When to read a kept-alive client's next request (see ReadTiming).
thread_local ReadTiming t_nextRequestTiming;

// The most requests served at once on this thread's loop since its pools were last trimmed, and
// for how long it has served few since (see AfterBurst).
thread_local int t_servingPeak = 0;
thread_local std::chrono::milliseconds t_calmFor{0};

class CountServing {
 public:
  explicit CountServing(bool counted) : counted_(counted) {
    if (counted_ && ++t_serving > t_servingPeak)
      t_servingPeak = t_serving;
  }
  ~CountServing() {
    if (counted_)
      --t_serving;
  }
  CountServing(const CountServing&) = delete;
  CountServing& operator=(const CountServing&) = delete;

 private:
  bool counted_;
};

// The buffers kept-alive connections wait on, carved from slabs of their own, one set per loop
// thread: the connections of a burst take them, and once they have gone idle and given them
// back, whole slabs return to the system instead of leaving holes between the connections'
// other memory. A connection gives its block back on the thread it took it on (or, at the end,
// on the thread that tears its loop down once every loop has stopped).
class IdleBlocks {
 public:
  static constexpr std::size_t kSize = kIdleReadSize;

  struct Slab;
  struct Block {
    Slab* slab;
    Block* next;  // while free
    alignas(16) char data[kSize];
  };
  struct Slab {
    Slab* prev = nullptr;  // in the list of slabs with a free block
    Slab* next = nullptr;
    Block* free = nullptr;
    std::size_t used = 0;
    // The blocks follow, from kFirstBlock.
  };
  static constexpr std::size_t kSlabBytes = 64 * 1024;
  static constexpr std::size_t kFirstBlock =
      (sizeof(Slab) + alignof(Block) - 1) / alignof(Block) * alignof(Block);
  static constexpr std::size_t kPerSlab = (kSlabBytes - kFirstBlock) / sizeof(Block);

  // No destructor: the slabs stay mapped until the process ends, as connections torn down after
  // their loop's thread has gone give their blocks back from another thread.

  char* Take() {
    if (open_ == nullptr && !map())
      return nullptr;
    Slab* s = open_;
    Block* b = s->free;
    s->free = b->next;
    if (++s->used == kPerSlab)
      unlink(s);
    return b->data;
  }

  void Give(char* data) {
    auto* b = reinterpret_cast<Block*>(data - offsetof(Block, data));
    Slab* s = b->slab;
    b->next = s->free;
    s->free = b;
    if (s->used-- == kPerSlab)
      link(s);
    // An empty slab goes back unless it is the only one left to take from.
    if (s->used == 0 && !(open_ == s && s->next == nullptr))
      unmap(s);
  }

 private:
  bool map() {
    void* p =
        ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return false;
    auto* s = new (p) Slab();
    for (std::size_t i = 0; i < kPerSlab; ++i) {
      auto* b = new (static_cast<char*>(p) + kFirstBlock + i * sizeof(Block)) Block;
      b->slab = s;
      b->next = s->free;
      s->free = b;
    }
    link(s);
    return true;
  }
  void unmap(Slab* s) {
    unlink(s);
    ::munmap(s, kSlabBytes);
  }
  void link(Slab* s) {
    s->prev = nullptr;
    s->next = open_;
    if (open_ != nullptr)
      open_->prev = s;
    open_ = s;
  }
  void unlink(Slab* s) {
    if (s->prev != nullptr)
      s->prev->next = s->next;
    else if (open_ == s)
      open_ = s->next;
    if (s->next != nullptr)
      s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }

  Slab* open_ = nullptr;  // slabs with a free block
};
static_assert(IdleBlocks::kPerSlab >= 32);

thread_local IdleBlocks t_idleBlocks;

// One block of this thread's IdleBlocks, given back when it goes.
class IdleBlock {
 public:
  IdleBlock() : data_(t_idleBlocks.Take()) {}
  explicit IdleBlock(std::nullptr_t) : data_(nullptr) {}
  ~IdleBlock() { Release(); }
  IdleBlock(const IdleBlock&) = delete;
  IdleBlock& operator=(const IdleBlock&) = delete;
  [[nodiscard]] char* Data() const { return data_; }
  void Release() {
    if (data_ != nullptr)
      t_idleBlocks.Give(std::exchange(data_, nullptr));
  }

 private:
  char* data_;
};

// A loop that served this many requests at once had a burst; once it has served no more than
// kCalm at a time for kCalmTime, every loop frees what the burst left in its thread's pools
// (parsers, texts, render frames) down to kKeptAfterBurst each, and the allocator's free pages go
// back to the system (Server::Impl::releaseAfterBurst): 10,000 pages at once otherwise left the
// process near its peak for as long as their connections stayed open.
constexpr int kBurst = 32;
constexpr int kCalm = 2;
constexpr auto kCalmTime = std::chrono::seconds(1);
constexpr std::size_t kKeptAfterBurst = 8;

// Called by the loop's sweep of waits on clients, every `period` while any waits, on the loop's
// own thread.
void AfterBurst(const std::shared_ptr<Server::Impl>& server, std::chrono::milliseconds period) {
  if (t_servingPeak < kBurst)
    return;
  if (t_serving > kCalm) {
    t_calmFor = {};
    return;
  }
  t_calmFor += period;
  if (t_calmFor >= kCalmTime)
    Server::Impl::releaseAfterBurst(server);
}

}  // namespace

void ReleaseThreadPools() {
  t_servingPeak = t_serving;
  t_calmFor = {};
  TrimThreadFreeLists(kKeptAfterBurst);
  text::SpareTexts::Trim(kKeptAfterBurst);
}

std::unique_ptr<Connection::Parser, Connection::ParserDeleter> Connection::newParser() {
  void* block = t_parserBlocks.Take(sizeof(Parser));
  try {
    return std::unique_ptr<Parser, ParserDeleter>(new (block) Parser());
  } catch (...) {
    t_parserBlocks.Give(block);
    throw;
  }
}

void Connection::ParserDeleter::operator()(Parser* p) const noexcept {
  p->~Parser();
  t_parserBlocks.Give(p);
}

void Connection::releaseIdle() {
  if (parser_)
    parser_->Release();
  parser_.reset();
  response_.Release();
  trailers_.reset();
  values_.Release();
  std::string().swap(escaped_path_);
  std::string().swap(path_);
  std::string().swap(raw_query_);
  buffer_.shrink_to_fit();
}

void Connection::resetRequest() {
  body_wait_.Reset();
  send_wait_.Reset();
  escaped_path_.clear();
  path_.clear();
  raw_query_.clear();
  has_body_ = false;
  body_done_ = false;
  body_broken_ = false;
  sent_continue_ = false;
  trailers_.reset();
  values_.Clear();
  tag_ = 0;
}

asio::awaitable<void> Connection::Run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (state_ != ConnectionState::Closing && state_ != ConnectionState::Hijacked &&
         !draining_ && !client_gone_) {
    Next next = nextRequest();
    if (next == Next::Wait)
      next = co_await awaitRequest();
    if (next == Next::Idle && t_nextRequestTiming.WaitTurn(!server_->shared_executors)) {
      // Under load the client's next request is usually there after the loop's other ready
      // work: one read then takes it, and the connection keeps its buffers, never idle.
      co_await asio::post(executor_, asio::use_awaitable);
      boost::system::error_code ignored;  // the idle read below meets it again
      {
        const ReadTurn turn(*this, Reader::Idle);
        buffer_.commit(ReadNow(stream_.socket(), buffer_.prepare(kIdleReadSize), ignored));
      }
      t_nextRequestTiming.Found(buffer_.size() > 0);
      if (buffer_.size() > 0)
        next = draining_ ? Next::Over : Next::Ready;
    }
    if (next == Next::Move) {
      releaseIdle();
      moveTo(move_to_);
      break;
    }
    if (next == Next::Idle) {
      // A keep-alive connection between requests holds no request state, and only a small
      // read buffer until it has been idle a while (see Server::Impl::Loop::idle). The wait runs in
      // Run's own frame: an idle connection holds no other, and none is allocated per wait (Asio's
      // frame reuse could hand a large one to a connection that then idles for minutes). The
      // reactor reads when the socket turns readable, or at once unless the last read left the
      // socket empty and nothing was reported since (see DrainingBuffer).
      releaseIdle();
      // With one executor for several threads a connection may move between threads, so it
      // could not give a block back where it took it: such a server reads into its buffer.
      IdleBlock block = server_->shared_executors ? IdleBlock(nullptr) : IdleBlock();
      std::optional<ReadTurn> turn(std::in_place, *this, Reader::Idle);
      const asio::mutable_buffer room = block.Data() != nullptr
                                            ? asio::buffer(block.Data(), kIdleReadSize)
                                            : buffer_.prepare(kIdleReadSize);
      waitIdle();
      enterIdle();
      auto [ec, n] = co_await stream_.socket().async_read_some(DrainingBuffer(room), kTuple);
      leaveIdle();
      if (block.Data() != nullptr && n > 0)
        std::memcpy(buffer_.prepare(n).data(), block.Data(), n);
      buffer_.commit(n);
      block.Release();
      if (std::exchange(swept_, false) && ec == asio::error::operation_aborted && n == 0 &&
          !client_gone_ && !draining_) {
        // Idle a whole period: wait for the socket to turn readable without a buffer, then read.
        for (;;) {
          auto [waited] = co_await stream_.socket().async_wait(tcp::socket::wait_read, kTuple);
          ec = waited;
          if (!ec)
            buffer_.commit(stream_.socket().read_some(buffer_.prepare(kIdleReadSize), ec));
          if (ec != asio::error::would_block && ec != asio::error::try_again)
            break;
        }
      }
      endIdle();
      turn.reset();
      if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset) {
        diag(fmt::format("read error: {}", ec.message()));
      }
      next = buffer_.size() > 0 && !draining_ ? Next::Ready : Next::Over;
    }
    if (next == Next::Over)
      break;
    // A header that arrived whole (nearly every one) is taken without a coroutine of its own.
    state_ = ConnectionState::Reading;
    const bool first = std::exchange(first_request_, false);
    // (Run's frame holds every local and awaitable of its own for as long as the connection
    // lives, idle or not: what it awaits here is kept to one call each.)
    HeaderRead r = takeHeader(0);
    if (r == HeaderRead::More)
      r = co_await readHeader(first);
    if (r == HeaderRead::Closed)
      break;
    if (r == HeaderRead::TooLarge)
      r = refused(431, "request header too large");
    if (r == HeaderRead::Refused) {
      co_await refuse(refusal_->status, refusal_->reason);
      refusal_.reset();
      break;
    }
    co_await serveRequest();
  }
  co_await waitWatchEnd();
  boost::system::error_code ec;
  if (state_ != ConnectionState::Hijacked && response_.State() != ResponseState::Broken &&
      stream_.socket().is_open())
    co_await lingeringClose();
  stream_.socket().close(ec);
  server_->remove(shared_from_this());
}

void Connection::moveTo(std::size_t to) {
  const ReadTurn turn(*this, Reader::Move);  // nothing may read the socket it gives away
  boost::system::error_code ec;
  auto& socket = stream_.socket();
  const auto protocol = socket.local_endpoint(ec).protocol();
  // Registered with the other loop's reactor from here: Asio's registration takes its lock.
  tcp::socket moved(server_->connectionExecutor(to));
  if (!ec) {
    const auto fd = socket.release(ec);
    if (!ec) {
      moved.assign(protocol, fd, ec);
      if (ec)
        ::close(fd);
    }
  }
  if (ec) {
    fault(fmt::format("moving to another loop failed: {}", ec.message()));
    state_ = ConnectionState::Closing;  // the while loop's end closes what is left
    return;
  }
  server_->loops[to]->live.fetch_add(1, std::memory_order_relaxed);
  auto& moves = server_->loops[loop_]->moves;  // on this loop's own thread
  moves.store(moves.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  asio::post(server_->loops[to]->executor, [server = server_, s = std::move(moved), to]() mutable {
    Server::Impl::startConnection(server, std::move(s), to, true);
  });
}

// Prepares for the next request: Ready when there are bytes to read a header from, Idle when a
// kept-alive connection must wait for them (the idle wait in Run), Over when the connection is
// done, Wait when awaitRequest must wait first (for the watcher, or a new connection's bytes),
// Move when it waits on a less loaded loop instead.
Connection::Next Connection::nextRequest() {
  state_ = ConnectionState::Idle;
  // The previous request's watcher may still wait on the socket: it is stopped before anything
  // else reads (awaitRequest), even when the next request's bytes are already here.
  if (watching_)
    return Next::Wait;
  if (buffer_.size() > 0)
    return draining_ ? Next::Over : Next::Ready;
  // Before a keep-alive connection's next request there is no time limit; a new connection
  // must deliver its first request within the header timeout.
  if (first_request_) {
    armDeadline(Clock::now() + server_->options.read_header_timeout);
  } else {
    clearDeadline();
  }
  if (first_request_)
    return Next::Wait;
  if (client_gone_ || draining_)
    return Next::Over;
  return mayMove() ? Next::Move : Next::Idle;
}

bool Connection::mayMove() {
  // One that just came serves a request first, so that it cannot bounce between busy loops.
  if (std::exchange(just_moved_, false))
    return false;
  const auto to = server_->moveFrom(loop_);
  if (to)
    move_to_ = *to;
  return to.has_value();
}

asio::awaitable<Connection::Next> Connection::awaitRequest() {
  if (watching_) {
    // The previous request's watcher is stopped and joined before anything else reads (a wait
    // that completed meanwhile still hands its bytes over, in order). With nothing of the next
    // request here yet, the connection then moves, or goes idle the one way, in Run: waiting on
    // in the watcher would keep memory taken while the request ran, which pins the pages of a
    // burst's freed memory around it, and would be the one idle wait that is not timed.
    const bool moving =
        buffer_.size() == 0 && !first_request_ && !client_gone_ && !draining_ && mayMove();
    co_await waitWatchEnd();
    if (moving && buffer_.size() == 0 && !client_gone_ && !draining_)
      co_return Next::Move;
  }
  assert(!watching_);
  if (buffer_.size() == 0 && first_request_) {
    if (client_gone_ || draining_)
      co_return Next::Over;
    const ReadTurn turn(*this, Reader::Head);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kIdleReadSize), kTuple);
    buffer_.commit(n);
    if (ec) {
      if (ec == beast::error::timeout)
        diag("timeout waiting for a request header");
      co_return Next::Over;
    }
  }
  if (buffer_.size() > 0)
    co_return draining_ ? Next::Over : Next::Ready;
  co_return client_gone_ || draining_ ? Next::Over : Next::Idle;
}

std::unique_lock<std::mutex> Connection::lockWaits(Server::Impl& server, std::size_t loop) {
  auto& mu = server.loops[loop]->waits.mu;
  return server.shared_executors ? std::unique_lock(mu) : std::unique_lock(mu, std::defer_lock);
}

void Connection::enterWaits(const std::unique_lock<std::mutex>&) {
  if (!server_->loops[loop_]->waits.armed)
    armWaits(server_, loop_);
}

void Connection::waitIdle() {
  // Kept in order for the keep-alive timeout and for the connection limit's room.
  if (server_->options.keepalive_timeout == Clock::duration::zero() &&
      server_->options.max_connections == 0)
    return;
  const auto lock = lockWaits(*server_, loop_);
  server_->loops[loop_]->waits.Enter(idle_wait_, Clock::now());
  idle_wait_.waiting = true;
  if (server_->options.keepalive_timeout > Clock::duration::zero())
    enterWaits(lock);
}

void Connection::endIdle() {
  if (!idle_wait_.waiting)
    return;
  const auto lock = lockWaits(*server_, loop_);
  server_->loops[loop_]->waits.Leave(idle_wait_);
  idle_wait_.waiting = false;
}

void Connection::waitTransfer(ClientWaits::Transfer& t, Clock::duration limit) {
  if (limit == Clock::duration::zero())
    return;
  const auto lock = lockWaits(*server_, loop_);
  server_->loops[loop_]->waits.Enter(t);
  t.waiting = true;
  enterWaits(lock);
}

void Connection::endTransfer(ClientWaits::Transfer& t, std::size_t moved) {
  if (!t.waiting)
    return;
  const auto lock = lockWaits(*server_, loop_);
  server_->loops[loop_]->waits.Leave(t);
  t.waiting = false;
  t.moved += moved;
}

void Connection::armWaits(const std::shared_ptr<Server::Impl>& server, std::size_t loop) {
  ClientWaits& w = server->loops[loop]->waits;
  w.armed = true;
  w.timer.expires_after(w.period);
  w.timer.async_wait([weak = std::weak_ptr(server), loop](boost::system::error_code ec) {
    auto server = weak.lock();
    if (!server)
      return;
    ClientWaits& w = server->loops[loop]->waits;
    const ServerOptions& o = server->options;
    struct Verdict {
      std::shared_ptr<Connection> conn;
      WaitOver what;
      std::uint32_t wait;
    };
    std::vector<Verdict> verdicts;  // after the lock: a connection may go with its verdict
    {
      const auto lock = lockWaits(*server, loop);
      w.armed = false;
      if (ec)
        return;
      const auto now = Clock::now();
      const auto verdict = [&](Connection* c, WaitOver what, std::uint32_t wait) {
        // (A connection of a shared executor may be going on another thread, held at the lock.)
        if (auto conn = c->weak_from_this().lock())
          verdicts.push_back({std::move(conn), what, wait});
      };
      if (o.keepalive_timeout > Clock::duration::zero()) {
        while (w.head != nullptr && now - w.head->since >= o.keepalive_timeout) {
          ClientWaits::Idle& e = *w.head;
          w.Leave(e);
          verdict(e.conn, WaitOver::Idle, e.wait);
        }
      }
      for (std::size_t i = 0; i < w.transfers.size();) {
        ClientWaits::Transfer& t = *w.transfers[i];
        const bool body = &t == &t.conn->body_wait_;
        const auto limit = body ? o.body_timeout : o.send_timeout;
        // The window is the time found waiting, a period per look.
        if (++t.periods * w.period < limit) {
          ++i;
          continue;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        const auto least = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(o.min_rate) * static_cast<std::uint64_t>(ms) / 1000);
        if (t.moved >= least) {
          t.Reset();
          ++i;
          continue;
        }
        w.Leave(t);  // moves the last one into slot i
        verdict(t.conn, body ? WaitOver::Body : WaitOver::Send, t.wait);
      }
      if (!w.Empty())
        armWaits(server, loop);
    }
    if (!server->shared_executors)
      AfterBurst(server, w.period);
    for (auto& v : verdicts) {
      if (server->shared_executors) {
        asio::post(v.conn->executor_, [v] { v.conn->waitOver(v.what, v.wait); });
      } else {
        v.conn->waitOver(v.what, v.wait);
      }
    }
  });
}

void Connection::shedOldest(const std::shared_ptr<Server::Impl>& server, std::size_t loop) {
  server->shedding.fetch_sub(1, std::memory_order_relaxed);
  ClientWaits& w = server->loops[loop]->waits;
  std::shared_ptr<Connection> conn;
  std::uint32_t wait = 0;
  {
    const auto lock = lockWaits(*server, loop);
    while (w.head != nullptr && !conn) {
      ClientWaits::Idle& e = *w.head;
      w.Leave(e);
      wait = e.wait;
      conn = e.conn->weak_from_this().lock();
    }
  }
  if (!conn)
    return;
  if (server->shared_executors) {
    asio::post(conn->executor_, [conn, wait] { conn->waitOver(WaitOver::Idle, wait); });
  } else {
    conn->waitOver(WaitOver::Idle, wait);
  }
}

void Connection::waitOver(WaitOver what, std::uint32_t wait) {
  {
    const auto lock = lockWaits(*server_, loop_);
    const auto current = [wait](const auto& entry) { return entry.waiting && entry.wait == wait; };
    if (what == WaitOver::Idle ? !current(idle_wait_)
                               : !current(what == WaitOver::Body ? body_wait_ : send_wait_))
      return;
  }
  if (what == WaitOver::Idle) {
    closeIdle();
  } else {
    cutSlow(what == WaitOver::Body ? "timeout reading the request body"
                                   : "timeout sending the response");
  }
}

void Connection::closeIdle() {
  // As at shutdown: the idle read ends, and the connection with it.
  draining_ = true;
  boost::system::error_code ec;
  stream_.socket().cancel(ec);
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
}

void Connection::cutSlow(std::string_view why) {
  // The request is cancelled (what it awaits upstream is given up), the read or write that
  // waits on the client fails, and nothing more goes either way: the client gets no answer.
  diag(why);
  response_.CloseAfter();
  cancelled_ = true;
  cancel_signal_.emit(asio::cancellation_type::terminal);
  boost::system::error_code ec;
  stream_.socket().cancel(ec);
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Connection::SendRest(
    std::span<const asio::const_buffer> buffers, std::size_t done) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
  rest.consume(done);
  std::size_t total = 0;
  boost::system::error_code ec;
  // Written piece by piece, each piece counting for the client (ServerOptions::min_rate).
  while (!ec && beast::buffer_bytes(rest) > 0) {
    waitTransfer(send_wait_, server_->options.send_timeout);
    auto [wec, n] = co_await stream_.socket().async_write_some(rest, kTuple);
    endTransfer(send_wait_, n);
    rest.consume(n);
    total += n;
    ec = wec;
  }
  co_return std::pair{ec, total};
}

void Connection::enterIdle() {
  // With one executor for several threads the loop's readers would need a lock: such a server
  // keeps the buffer instead.
  if (!server_->shared_executors)
    enterSweep(SweepOf::Idle);
}

void Connection::leaveIdle() {
  leaveSweep(SweepOf::Idle);
}

Sweep& Connection::sweep(Server::Impl& server, std::size_t loop, SweepOf which) {
  auto& l = *server.loops[loop];
  return which == SweepOf::Watch ? l.watch : l.idle;
}

void Connection::enterSweep(SweepOf which) {
  Sweep& s = sweep(*server_, loop_, which);
  s.Enter(sweepEntry(which));
  if (!s.armed)
    armSweep(server_, loop_, which);
}

void Connection::leaveSweep(SweepOf which) {
  sweep(*server_, loop_, which).Leave(sweepEntry(which));
}

void Connection::armSweep(const std::shared_ptr<Server::Impl>& server,
                          std::size_t loop,
                          SweepOf which) {
  Sweep& s = sweep(*server, loop, which);
  s.armed = true;
  s.timer.expires_after(s.period);
  s.timer.async_wait([weak = std::weak_ptr(server), loop, which](boost::system::error_code ec) {
    auto server = weak.lock();
    if (!server)
      return;
    Sweep& sweep = Connection::sweep(*server, loop, which);
    sweep.armed = false;
    if (ec)
      return;
    ++sweep.tick;
    // Entered two periods ago or earlier: waited one whole period at least.
    for (std::size_t i = 0; i < sweep.entries.size();) {
      Sweep::Entry* entry = sweep.entries[i];
      if (entry->tick + 2 > sweep.tick) {
        ++i;
        continue;
      }
      sweep.Leave(*entry);  // moves the last one into slot i
      Connection* c = entry->conn;
      if (which == SweepOf::Watch) {
        if (c->state_ == ConnectionState::Serving && c->body_done_)
          c->startWatch();
      } else {
        c->swept_ = true;
        boost::system::error_code ignored;
        c->stream_.socket().cancel(ignored);
      }
    }
    if (!sweep.entries.empty())
      armSweep(server, loop, which);
  });
}

Connection::HeaderRead Connection::refused(unsigned status, std::string reason) {
  refusal_ = std::make_unique<Refusal>(Refusal{status, std::move(reason)});
  return HeaderRead::Refused;
}

Connection::HeaderRead Connection::takeHeader(std::size_t scanned) {
  const auto limit = server_->options.header_limit;
  std::size_t end = std::string_view::npos;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Empty lines before a request line are ignored.
    std::size_t skip = 0;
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
    if (data.size() > limit) {
      clearDeadline();
      return HeaderRead::TooLarge;
    }
    return HeaderRead::More;
  }
  clearDeadline();
  const std::size_t header_size = end + 4;
  if (header_size > limit)
    return HeaderRead::TooLarge;

  resetRequest();
  std::string_view header(static_cast<const char*>(buffer_.data().data()), header_size);
  parser_ = newParser();
  parser_->header_limit(static_cast<std::uint32_t>(limit + 4));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  boost::system::error_code ec;
  // Most heads are read without Beast's byte-at-a-time parser (which takes no folded line);
  // the rest go through it.
  std::size_t used = header.size();
  if (!parser_->TakePlainHead(header)) {
    if (HasObsFold(header))
      return refused(400, "obsolete line folding in the request header");
    used = parser_->put(asio::buffer(header.data(), header.size()), ec);
  }
  if (ec || !parser_->is_header_done()) {
    if (ec == bhttp::error::header_limit)
      return HeaderRead::TooLarge;
    return refused(
        400, fmt::format("malformed request: {}", ec ? ec.message() : std::string("incomplete")));
  }
  const RequestHeader& req = parser_->Head();
  const auto te = req.find(bhttp::field::transfer_encoding);
  const bool has_te = te != req.end();
  const bool has_cl = req.find(bhttp::field::content_length) != req.end();
  if (has_te && has_cl)
    return refused(400, "ambiguous request framing");
  // Only a plain chunked body is de-framed here; another coding would be silently dropped when
  // the body is passed on, so it is refused as not implemented.
  if (has_te && !IsPlainChunked(te->value()))
    return refused(501, "unsupported transfer coding");
  // Host names the site (and the cookie): exactly one, required from HTTP/1.1 on, and naming
  // one host, so that every peer behind us reads it as we do. HTTP/1.0 may send it empty.
  const auto hosts = req.values(bhttp::field::host);
  if (hosts.size() > 1)
    return refused(400, "more than one Host field");
  if (hosts.empty() || hosts.front().empty()) {
    if (req.version() >= 11)
      return refused(400, hosts.empty() ? "missing Host field" : "empty Host field");
  } else if (!IsValidHost(hosts.front())) {
    return refused(400, "invalid Host field");
  }
  // Only this server's own resources are served. A tunnel is no part of them, whatever its
  // target; the authority and asterisk forms belong to CONNECT and OPTIONS alone, and OPTIONS *
  // asks about the server itself, so it is answered here. A handler (and the shop behind one)
  // never sees these targets, which it could only take for a path.
  if (req.method() == bhttp::verb::connect)
    return refused(501, "CONNECT is not supported");
  std::string_view path;
  std::string_view query;
  switch (SplitTarget(req.target(), path, query)) {
    case TargetForm::Origin:
    case TargetForm::Absolute:
      break;
    case TargetForm::Asterisk:
      if (req.method() == bhttp::verb::options)
        return refused(200, "OPTIONS *");
      return refused(400, "asterisk-form target without OPTIONS");
    case TargetForm::Authority:
      return refused(400, "authority-form target without CONNECT");
    case TargetForm::Invalid:
      return refused(400, "malformed request target");
  }
  auto decoded_path = PercentDecode(path);
  if (!decoded_path)
    return refused(400, "malformed request target");
  // A chunked body whose part read with the head is already broken is refused before a handler
  // could pass the head on.
  if (parser_->chunked() && buffer_.size() > used) {
    const auto broken = BrokenChunks(buffer_.data(), limit + 4);
    if (broken)
      return refused(400, fmt::format("malformed request body: {}", broken.message()));
  }
  buffer_.consume(used);
  path_ = std::move(*decoded_path);
  escaped_path_.assign(path);
  raw_query_.assign(query);
  has_body_ = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
  body_done_ = parser_->is_done();
  response_.Reset(req.method() == bhttp::verb::head, req.version(), req.keep_alive());
  return HeaderRead::Ok;
}

asio::awaitable<Connection::HeaderRead> Connection::readHeader(bool first) {
  // A later request's header time counts from its first byte; the timer is only armed when the
  // header needs another read, as it mostly arrives whole.
  const auto deadline =
      first ? Clock::time_point::max() : Clock::now() + server_->options.read_header_timeout;
  const ReadTurn turn(*this, Reader::Head);
  for (;;) {
    if (!deadline_armed_)
      armDeadline(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), kTuple);
    buffer_.commit(n);
    if (ec) {
      if (ec == beast::error::timeout) {
        diag("timeout reading the request header");
      } else if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        diag(fmt::format("read error: {}", ec.message()));
      }
      co_return HeaderRead::Closed;
    }
    // The end may straddle the bytes read before: the search goes back three.
    const HeaderRead h = takeHeader(buffer_.size() > n + 3 ? buffer_.size() - n - 3 : 0);
    if (h != HeaderRead::More)
      co_return h;
  }
}

asio::awaitable<void> Connection::refuse(unsigned status, std::string_view reason) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  const std::string body = fmt::format("{} {}", status, std::string_view(text.data(), text.size()));
  std::string msg;
  if (status < 400) {
    // OPTIONS *: what the server takes, with no content (so a length of 0, RFC 9110 9.3.7).
    msg = fmt::format(
        "HTTP/1.1 {}\r\nAllow: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        body,
        kServerMethods);
  } else {
    diag(fmt::format("{} {}", status, reason));
    msg = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body,
        body.size(),
        body);
  }
  armDeadline(Clock::now() + std::chrono::seconds(5));
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(msg), kTuple);
  clearDeadline();
  if (ec)
    client_gone_ = true;
  state_ = ConnectionState::Closing;
}

asio::awaitable<void> Connection::serveRequest() {
  // While the handler runs, the watcher notices a client that goes away (and cancels the
  // handler through the connection's cancellation slot) and keeps the bytes of a pipelined next
  // request. It starts once the request body has been consumed.
  state_ = ConnectionState::Serving;
  const CountServing counted(!server_->shared_executors);
  if (!server_->shared_executors) {
    // Only the loop's own thread writes its count: no locked instruction per request.
    auto& served = server_->loops[loop_]->served;
    served.store(served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Watching starts once the handler has waited a whole period of the loop's watch sweep (see
  // Server::Impl::Loop::watch); with one executor for several threads, whose sweep would need a
  // lock, at once.
  if (body_done_) {
    if (server_->shared_executors) {
      startWatch();
    } else {
      enterSweep(SweepOf::Watch);
    }
  }
  // The handler, with what escapes it answered or cut here.
  std::exception_ptr failure;
  try {
    auto result = co_await server_->handler(*this);
    if (!result && response_.Committed()) {
      // The client has part of an answer: closing without its end is the only way to tell it
      // the body is cut short.
      fault(fmt::format("error after the response was committed: {}", result.error().Message()));
      response_.Abort();
    } else if (!result) {
      // Handlers give errors to the framework's error handler; one that escapes it still gets a
      // plain answer.
      fault(fmt::format("unhandled error: {}", result.error().Message()));
      response_.Header().result(bhttp::status::internal_server_error);
      response_.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
      auto w = co_await response_.Write("Internal Server Error\n");
      (void)w;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  leaveSweep(SweepOf::Watch);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fault(fmt::format("handler failed: {}", e.what()));
    } catch (...) {
      fault("handler failed with an unknown exception");
    }
    response_.Abort();
  }
  if (state_ == ConnectionState::Hijacked)
    co_return;
  state_ = ConnectionState::Closing;
  if (response_.State() != ResponseState::Finished && !response_.Cut() && !cancelled_) {
    auto fin = co_await response_.Finish();
    (void)fin;
    if (!response_.Problem().empty())
      diag(response_.Problem());
  }
  const bool reusable = response_.State() == ResponseState::Finished && response_.KeepAlive() &&
                        !cancelled_ && !client_gone_ && !draining_;
  if (reusable && body_done_) {
    // The connection stays: a watcher still out is stopped where the next request is awaited
    // (awaitRequest), after the bytes it may bring.
    state_ = ConnectionState::Idle;
    co_return;
  }
  co_await waitWatchEnd();
  if (!reusable || client_gone_)
    co_return;
  if (!body_done_) {
    // A client still waiting for "100 Continue" has not sent its body: there is nothing to
    // drain, and the next bytes could be either that body or a new request.
    if (!sent_continue_ && expectsContinue())
      co_return;
    if (!co_await drainBody())
      co_return;
  }
  state_ = ConnectionState::Idle;
}

bool Connection::expectsContinue() const {
  return text::EqualFoldASCII(parser_->Head()[bhttp::field::expect], "100-continue");
}

bool Connection::MayKeepAlive() const {
  if (draining_ || server_->options.keepalive_timeout == Clock::duration::zero())
    return false;
  // A request body the connection will not drain ends it; say so while the header can.
  if (!body_done_) {
    const auto remaining = parser_->content_length_remaining();
    if ((!sent_continue_ && expectsContinue()) || (remaining && *remaining > kDrainLimit))
      return false;
  }
  return true;
}

// The watcher waits for the socket to become readable rather than reading into a buffer of its
// own: bytes leave the kernel only inside onWatch, straight into buffer_, so whatever runs on the
// connection (a hijacking handler included) always finds every byte read so far in buffer_.
void Connection::startWatch() {
  if (watching_ || state_ == ConnectionState::Hijacked || client_gone_)
    return;
  // Enough of the next request is buffered; the rest waits in the kernel for its turn.
  if (buffer_.size() >= server_->options.header_limit)
    return;
  claimRead(Reader::Watch);  // given back in onWatch, or taken over by Hijack
  watching_ = true;
  auto wake = std::make_unique<WatchWake>();
  watch_wake_ = wake.get();
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(
          watch_signal_.slot(),
          [self = shared_from_this(), wake = std::move(wake)](const boost::system::error_code& ec) {
            self->onWatch(ec);
            if (!wake->waiter)
              return;
            if (self->watching_ && self->watch_wake_ != nullptr) {
              // Still watching (more to read while the handler runs): the waiter waits on.
              self->watch_wake_->waiter = std::move(wake->waiter);
              return;
            }
            // Resumed right here, on the connection's executor: no trip through the scheduler.
            auto waiter = std::move(wake->waiter);
            std::move(waiter)();
          }));
}

void Connection::onWatch(const boost::system::error_code& ec) {
  watching_ = false;
  watch_wake_ = nullptr;
  if (state_ == ConnectionState::Hijacked)
    return;  // the tunnel holds the read turn now
  if (ec == asio::error::operation_aborted) {
    releaseRead(Reader::Watch);
    return;
  }
  boost::system::error_code rec = ec;
  std::size_t n = 0;
  if (!rec) {
    n = stream_.socket().read_some(buffer_.prepare(kReadSize), rec);
    buffer_.commit(n);
  }
  releaseRead(Reader::Watch);
  if (!ec) {
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      if (state_ == ConnectionState::Serving)
        startWatch();
      return;
    }
  }
  if (!rec && n > 0) {
    // The next pipelined request. Keep watching, so a client that sends a byte and then goes
    // away is still noticed while the handler runs.
    if (state_ == ConnectionState::Serving)
      startWatch();
    return;
  }
  clientGone();
}

void Connection::clientGone() {
  client_gone_ = true;
  if (state_ == ConnectionState::Serving && !cancelled_) {
    cancelled_ = true;
    cancel_signal_.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> Connection::waitWatchEnd() {
  if (watching_)
    watch_signal_.emit(asio::cancellation_type::terminal);
  co_await waitWatchStop();
}

asio::awaitable<void> Connection::waitWatchStop() {
  if (!watching_)
    co_return;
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
  if (body_done_)
    return;
  body_done_ = true;
  for (const auto f : parser_->Trailers()) {
    if (!trailers_)
      trailers_ = std::make_unique<Fields>();
    trailers_->append(f.name(), f.name_string(), f.value());
  }
  if (state_ == ConnectionState::Serving)
    startWatch();
}

asio::awaitable<Result<std::size_t>> Connection::ReadBody(asio::mutable_buffer buffer) {
  if (state_ == ConnectionState::Hijacked)
    co_return Fail("request body: connection hijacked");
  if (body_broken_)
    co_return Fail("request body: read failed earlier");
  if (body_done_ || parser_->is_done()) {
    bodyFinished();
    co_return 0;
  }
  if (buffer.size() == 0)
    co_return 0;
  if (!sent_continue_ && !response_.Committed()) {
    sent_continue_ = true;
    const auto expect = parser_->Head()[bhttp::field::expect];
    if (text::EqualFoldASCII(expect, "100-continue") && parser_->Head().version() >= 11) {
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
    parser_->BodyInto(static_cast<char*>(buffer.data()), buffer.size());
    std::optional<ReadTurn> turn(std::in_place, *this, Reader::Body);
    std::optional<UnparsedLimit> limit(std::in_place, buffer_, server_->options.header_limit);
    waitTransfer(body_wait_, server_->options.body_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTuple);
    endTransfer(body_wait_, n);
    limit.reset();
    turn.reset();  // before bodyFinished starts the watcher
    const std::size_t got = buffer.size() - parser_->BodyRoom();
    if (ec == bhttp::error::need_buffer)
      ec = {};
    if (ec) {
      body_broken_ = true;
      response_.CloseAfter();
      if (ec == bhttp::error::buffer_overflow) {
        // What the parser waits to see whole, a chunk's line or the trailer section, has
        // outgrown the header limit.
        const bool trailers = InTrailerSection(
            std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
        diag(trailers ? "request trailer section too large" : "request chunk line too long");
        if (trailers) {
          co_return Fail(Error::HTTP(
              431, "Request Header Fields Too Large", Error("trailer section too large")));
        }
        co_return Fail(Error::HTTP(400, "Bad Request", Error("chunk line too long")));
      }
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
    if (got > 0 || parser_->is_done())
      co_return got;
  }
}

asio::awaitable<bool> Connection::drainBody() {
  if (body_broken_)
    co_return false;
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
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec)
    co_return;
  const ReadTurn turn(*this, Reader::Linger);
  armDeadline(Clock::now() + kLingerTime);
  std::size_t total = 0;
  std::array<char, 4096> sink{};
  while (total < kLingerLimit) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
    total += n;
    if (rec)
      break;
  }
  clearDeadline();
}

bool OnOwnLoop() {
  return t_serving > 0;
}

}  // namespace tessary::http

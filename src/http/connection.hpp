#pragma once

// One client connection: the read loop (request headers, bodies, keep-alive and pipelining),
// the watcher that notices a client going away while its request runs, and the Context of the
// request being served. Internal to the server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/context.hpp"
#include "http/message_parser.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "http/sweep.hpp"

namespace tessary::http {

/// Where a connection is in its life.
enum class ConnectionState {
  Idle,     ///< between requests (or before the first): waiting for a request's first byte
  Reading,  ///< reading a request header
  Serving,  ///< the handler runs
  Closing,  ///< no further request: the connection ends once the current step is done
  Hijacked, ///< a handler took the stream over (protocol upgrade)
};

class Connection final : public Context,
                         public ResponseOwner,
                         public std::enable_shared_from_this<Connection> {
 public:
  /// `loop`: the index of the event loop the connection runs on. `kept_alive`: it comes from
  /// another loop between two requests, and waits for its next one with no header timeout.
  Connection(std::shared_ptr<Server::Impl> server,
             asio::ip::tcp::socket socket,
             std::size_t loop,
             bool kept_alive);
  ~Connection() override;

  /// Serves requests until the connection ends; then closes it and leaves the server's sets.
  asio::awaitable<void> Run();

  // Called on the connection's executor by the server at shutdown.
  void BeginDrain();
  void CancelNow();

  // What the loop's sweep of waits on clients found (Server::Impl::Loop::waits).
  enum class WaitOver { Idle, Body, Send };
  // Sweeps loop `loop`'s waits on clients: the kept-alive connections past the keep-alive
  // timeout, and the bodies and responses too slow over a window of theirs.
  static void armWaits(const std::shared_ptr<Server::Impl>& server, std::size_t loop);
  // Closes the kept-alive connection that has waited longest on loop `loop` (to make room under
  // the connection limit), if any waits; on that loop's executor.
  static void shedOldest(const std::shared_ptr<Server::Impl>& server, std::size_t loop);

  /// Emitted (terminal) when the client goes away or shutdown cuts the connection; bound to the
  /// coroutine of Run.
  asio::cancellation_signal cancel_signal_;

  // Context.
  const RequestHeader& Request() const override { return parser_->Head(); }
  std::string_view Method() const override { return parser_->Head().method_string(); }
  std::string_view Target() const override { return parser_->Head().target(); }
  std::string_view EscapedPath() const override { return escaped_path_; }
  const std::string& Path() const override { return path_; }
  std::string_view RawQuery() const override { return raw_query_; }
  bool HasQueryParam(std::string_view name) const override;
  std::string_view RemoteAddr() const override { return remote_addr_; }
  bool IsTLS() const override { return false; }
  bool HasBody() const override { return has_body_; }
  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer buffer) override;
  const Fields& RequestTrailers() const override;
  void Set(std::string_view key, Value value) override { values_.Set(key, std::move(value)); }
  void SetText(std::string_view key, std::string_view text) override { values_.SetText(key, text); }
  const Value* Get(std::string_view key) const override { return values_.Get(key); }
  ResponseWriter& Response() override { return response_; }
  bool Cancelled() const override { return cancelled_; }
  bool ClientGone() const override { return client_gone_ && !cut_; }
  asio::any_io_executor Executor() const override { return executor_; }
  std::pair<beast::tcp_stream*, beast::flat_buffer*> Hijack() override;

  // ResponseOwner.
  bool MayKeepAlive() const override;
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> SendRest(
      std::span<const asio::const_buffer> buffers, std::size_t done) override;

 private:
  enum class HeaderRead { Ok, More, Closed, TooLarge, Refused };
  // The answer to a header that is refused, or to OPTIONS * (a status below 400), which the
  // server gives itself; kept apart until it is sent (rarely needed, so an idle connection does
  // not carry its room). The connection closes after it.
  struct Refusal {
    unsigned status;
    std::string reason;
  };
  HeaderRead refused(unsigned status, std::string reason);
  using Clock = std::chrono::steady_clock;

  // One JSON line of the server's diagnostics: diag for what a client did, fault for what went
  // wrong here.
  void diag(std::string_view what);
  void fault(std::string_view what);
  // Move: to loop move_to_, between requests (see Server::Impl::moveFrom).
  enum class Next { Ready, Idle, Over, Wait, Move };
  Next nextRequest();
  bool mayMove();
  asio::awaitable<Next> awaitRequest();
  // The buffered header when it is whole (More when not), its end searched from `scanned` on.
  HeaderRead takeHeader(std::size_t scanned);
  // Reads until the header is whole, then takes it.
  asio::awaitable<HeaderRead> readHeader(bool first);
  asio::awaitable<void> refuse(unsigned status, std::string_view reason);
  asio::awaitable<void> serveRequest();
  void startWatch();
  void onWatch(const boost::system::error_code& ec);
  asio::awaitable<void> waitWatchEnd();
  asio::awaitable<void> waitWatchStop();
  // The stream's timer is touched only when its state changes: arming and cancelling it take
  // the reactor's timer lock.
  void armDeadline(Clock::time_point at) {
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
  void releaseIdle();
  // Gives the socket to loop `to`, where a new Connection waits for its next request; this one
  // is over then.
  void moveTo(std::size_t to);
  void enterIdle();
  void leaveIdle();
  // The loop's sweeps (Server::Impl::Loop::idle and watch).
  enum class SweepOf : bool { Idle, Watch };
  static Sweep& sweep(Server::Impl& server, std::size_t loop, SweepOf which);
  // Enters the loop's `which` sweep with this connection's entry there, arming its timer if it
  // is not; leaving one it is not in does nothing.
  void enterSweep(SweepOf which);
  void leaveSweep(SweepOf which);
  Sweep::Entry& sweepEntry(SweepOf which) {
    return which == SweepOf::Watch ? watch_entry_ : idle_entry_;
  }
  static void armSweep(const std::shared_ptr<Server::Impl>& server,
                       std::size_t loop,
                       SweepOf which);
  void bodyFinished();
  void clientGone();
  // The waits on the client that the loop's sweep times (ClientWaits); each does nothing when
  // its timeout is off. Under the waits' lock where several threads run the loop.
  [[nodiscard]] static std::unique_lock<std::mutex> lockWaits(Server::Impl& server,
                                                               std::size_t loop);
  void waitIdle();
  void endIdle();
  void waitTransfer(ClientWaits::Transfer& t, std::chrono::steady_clock::duration limit);
  void endTransfer(ClientWaits::Transfer& t, std::size_t moved);
  void enterWaits(const std::unique_lock<std::mutex>& lock);
  // A verdict of the sweep, on the connection's executor: acted on while the wait it was made
  // for is still the one out.
  void waitOver(WaitOver what, std::uint32_t wait);
  void closeIdle();
  void cutSlow(std::string_view why);
  [[nodiscard]] bool expectsContinue() const;

  std::shared_ptr<Server::Impl> server_;
  std::size_t loop_;
  // In the loop's sweeps of idle readers and of handlers not watched yet (Loop::idle, watch).
  Sweep::Entry idle_entry_{this};
  Sweep::Entry watch_entry_{this};
  // In the loop's waits on clients (Loop::waits): waiting for the next request, for more of
  // the request body, for the client to take more of the response.
  ClientWaits::Idle idle_wait_{this};
  ClientWaits::Transfer body_wait_{this};
  ClientWaits::Transfer send_wait_{this};
  bool swept_ = false;  // told to give its read buffer back
  asio::any_io_executor executor_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  ConnectionState state_ = ConnectionState::Idle;
  bool first_request_ = true;
  bool just_moved_ = false;  // came from another loop and has served nothing here yet
  std::size_t move_to_ = 0;
  // Shutdown began, or the connection was closed as idle: it serves no further request.
  bool draining_ = false;
  bool client_gone_ = false;  // the client closed or reset the connection
  bool cancelled_ = false;    // the request's cancellation slot was emitted
  bool cut_ = false;          // by the server (CancelNow) before the client went: what the
                              // client sees after it (a reset, EOF) is of the server's making
  bool watching_ = false;     // the watcher's wait is outstanding
  // Who reads from the socket into buffer_ now (see ReadTurn): one reader at a time.
  enum class Reader : std::uint8_t { None, Head, Body, Watch, Idle, Linger, Move, Tunnel };
  Reader reader_ = Reader::None;
  // Holds the connection's one read turn for `who` while it lives; a debug build asserts that
  // nobody else held it.
  class ReadTurn {
   public:
    ReadTurn(Connection& c, Reader who) : c_(c), who_(who) { c_.claimRead(who); }
    ~ReadTurn() { c_.releaseRead(who_); }
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;

   private:
    Connection& c_;
    Reader who_;
  };
  void claimRead(Reader who);
  void releaseRead(Reader who);
  bool deadline_armed_ = false;

  // Request. The parser lives only while a request does (see ParserDeleter).
  using Parser = RequestParser;
  struct ParserDeleter {
    void operator()(Parser* p) const noexcept;
  };
  static std::unique_ptr<Parser, ParserDeleter> newParser();
  std::unique_ptr<Parser, ParserDeleter> parser_;
  std::string escaped_path_;
  std::string path_;
  std::string raw_query_;
  bool has_body_ = false;
  bool body_done_ = false;
  bool body_broken_ = false;
  bool sent_continue_ = false;
  std::unique_ptr<Fields> trailers_;  // only once a request has sent trailers
  std::unique_ptr<Refusal> refusal_;         // while a refused header's answer is due
  Values values_;
  asio::cancellation_signal watch_signal_;
  // Who waits for the watcher's wait to complete. It lives in that wait's handler, so a wait
  // dropped with the io_context takes the waiting coroutine with it.
  struct WatchWake {
    std::move_only_function<void()> waiter;
  };
  WatchWake* watch_wake_ = nullptr;  // while watching_

  ConnectionResponse response_;
};

}  // namespace tessary::http

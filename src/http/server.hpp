#pragma once

// The HTTP/1.x server: accepts connections, reads requests (keep-alive and pipelining, answered in
// order) and runs one Handler per request with a Context and ResponseWriter of its own.
//
// Usage:
//   http::Server server(io.get_executor(), handler);
//   if (auto r = server.Listen("127.0.0.1:0"); !r) ...;
//   co_spawn(io, server.Serve(), ...);          // until Shutdown
//   ... co_await server.Shutdown(std::chrono::seconds(10));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "http/context.hpp"
#include "log/logger.hpp"

namespace tessary::http {

/// How the loops of a multi-loop server share the listening port.
enum class AcceptMode {
  /// One listening socket per loop on the same port (SO_REUSEPORT); the kernel spreads new
  /// connections over them by a hash of their addresses, unevenly for a few dozen connections.
  ReusePort,
  /// One listening socket on the first loop, which hands new connections to the loops in turn:
  /// an even share of connections per loop (bench/http/spread.sh).
  RoundRobin,
  /// One listening socket on the first loop, which fills the loops in order: a loop takes new
  /// connections until it holds `fill` (or is busy), then the next one does; once all hold that
  /// many, the loop with the fewest gets the next. A loop woken for a handful of requests at a
  /// time spends more on waking than on them: fewer, fuller loops cost less per request, and
  /// busy loops hand connections on (`balance_period`).
  Fill,
};

struct ServerOptions {
  /// Time allowed to read one request's header, from its first byte (from accept for the first
  /// request of a connection). A client that takes longer is disconnected without an answer.
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(5);
  /// Largest request header (request line and fields); larger ones are answered 431.
  std::size_t header_limit = 64 * 1024;
  /// How long a kept-alive connection may wait for its next request before it is closed
  /// (nginx's keepalive_timeout). Zero: no keep-alive, every answer says "Connection: close".
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(75);
  /// A request body, and a response, must move at least `min_rate` bytes a second (and at
  /// least one byte) over each `body_timeout` / `send_timeout` spent waiting for the client to
  /// send or to take them; otherwise the request is cut: its reads or writes fail, its
  /// cancellation slot is emitted and the connection closes without an answer. Only the time
  /// spent waiting on the client counts, sampled by the loop's sweep of waiting connections
  /// (every eighth of the shortest of these timeouts, at most every second). Zero: no limit.
  /// (nginx: client_body_timeout and send_timeout, 60 s between two reads or writes, which a
  /// client trickling a byte at a time never reaches.)
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  std::size_t min_rate = 500;
  /// Most client connections open at once (tunnels included); zero: no limit. A new connection
  /// past it makes room by closing the kept-alive connection that has waited longest for its
  /// next request (each loop's oldest, the loop whose oldest waited longest first); when none is
  /// waiting, new connections wait in the listening socket's backlog until one closes, as with
  /// HAProxy's maxconn, rather than being accepted and closed. Keep it under the descriptor limit
  /// with room for upstream and database connections (ConnectionLimitFor).
  std::size_t max_connections = 0;
  /// Used by the multi-loop constructor only.
  AcceptMode accept = AcceptMode::Fill;
  /// Connections a loop takes before the next loop gets any (AcceptMode::Fill).
  std::size_t fill = 8;
  /// How often the loops' load (their threads' CPU time) is measured while connections are
  /// open. A kept-alive connection on a loop busier than `busy` (per mille of one CPU) moves,
  /// between two requests, to the least loaded loop if that one is below `spare`: one
  /// connection per loop and period, so that each move is measured before the next. Zero: no
  /// connection ever moves.
  std::chrono::milliseconds balance_period{20};
  unsigned busy = 950;
  unsigned spare = 500;
  /// A busy loop whose requests cost its thread less CPU time each than this hands none of its
  /// connections on, unless it runs `busy` per mille of a CPU without counting its waits for
  /// one: another loop woken for such requests spends more on waking than it takes off.
  std::chrono::microseconds cheap_request{50};
  /// Loops whose requests are cheap are gathered: a kept-alive connection moves, between two
  /// requests, from such a loop to a busier one of them that stays under `gather` per mille
  /// with it and holds fewer than twice `fill` connections, one move per loop and period, and
  /// only between loops whose load held steady over the last period. Fewer loops are then
  /// woken, each for more requests at a time. Zero: no such moves.
  unsigned gather = 800;
};

/// A plain-HTTP server for one listening address. Idle connections, request bodies and responses
/// waiting on slow clients are timed (ServerOptions), as is a request's header; the handler's
/// own time is not. Requests on one connection run one after another, on the connection's
/// executor: its loop, or a strand of the one shared executor.
///
/// Refused without running the handler, with the connection closed afterwards: malformed request
/// lines or fields, obs-fold, a request with both Content-Length and Transfer-Encoding, differing
/// Content-Lengths, a Transfer-Encoding other than a final "chunked" (400), a Host field missing
/// (from HTTP/1.1 on), repeated, empty (HTTP/1.1) or not naming one host (400), CONNECT (501), a
/// target in the authority or asterisk form (400), a chunked body whose part read with the head
/// is already broken (400), a header beyond `header_limit` (431). `OPTIONS *` is answered here
/// (200 with Allow, then closed). A handler sees origin-form and absolute-form targets only.
/// Broken chunked framing discovered while a handler reads the body makes ReadBody fail with
/// HTTP error 400, or 431 for a trailer section beyond `header_limit` (400 for a chunk line).
///
/// A hijacked (upgraded) connection is no longer drained: Shutdown does not wait for it and cuts
/// it when the drain ends.
///
/// Thread safety: Listen before Serve; Shutdown may be called from any thread once.
class Server {
 public:
  /// `diagnostics` receives the server layer's own plain-text lines and must outlive the server.
  Server(asio::any_io_executor executor,
         Handler handler,
         log::Logger& diagnostics,
         ServerOptions options = {});
  /// As above, with the diagnostics on standard output through a logger of the server's own.
  Server(asio::any_io_executor executor, Handler handler, ServerOptions options = {});
  /// One event loop per element of `loops`, each run by exactly one thread: every loop accepts
  /// (see AcceptMode) and owns the connections it is given; a request's handler runs on its
  /// connection's loop, without a strand. Between two requests a kept-alive connection may move
  /// to a less loaded loop (ServerOptions::balance_period).
  Server(std::vector<asio::any_io_executor> loops,
         Handler handler,
         log::Logger& diagnostics,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds a Go-style listen address: ":8080" (every interface), "127.0.0.1:0", "[::1]:80",
  /// "localhost:8080". Errors read "listen tcp ADDR: reason".
  [[nodiscard]] Result<void> Listen(std::string_view addr);
  /// The bound port, after Listen.
  [[nodiscard]] unsigned short Port() const;

  /// Accepts connections until Shutdown begins; then completes without error. An accept failure
  /// that is not transient (EMFILE and the like are retried) is returned.
  [[nodiscard]] asio::awaitable<Result<void>> Serve();

  /// Graceful shutdown: stops accepting at once, closes idle connections, lets requests in
  /// progress finish (each connection closes after its current response) and waits up to
  /// `deadline` for them. Past the deadline the remaining requests are cancelled (their
  /// cancellation slot is emitted and their connections closed) and the error is
  /// "context deadline exceeded". Hijacked connections are cut once the requests have ended (or
  /// at the deadline) without making the shutdown fail.
  [[nodiscard]] asio::awaitable<Result<void>> Shutdown(
      std::chrono::steady_clock::duration deadline);

  /// Connections open right now, tunnels included (for tests and diagnostics).
  [[nodiscard]] std::size_t OpenConnections() const;
  /// The requests Shutdown found still running at its deadline, and cut.
  [[nodiscard]] std::size_t CutAtShutdown() const;
  /// The number of event loops.
  [[nodiscard]] std::size_t Loops() const;

  /// One event loop's counts so far (for metrics); safe from any thread.
  struct LoopStats {
    std::size_t open = 0;         ///< connections on the loop now
    std::uint64_t served = 0;     ///< requests it has served
    std::uint64_t moved_out = 0;  ///< kept-alive connections it handed to another loop
  };
  /// The counts of loop `loop` (less than Loops()).
  [[nodiscard]] LoopStats LoopStatistics(std::size_t loop) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// The default connection limit for a process allowed `open_files` descriptors: half of them
/// after a reserve for files, the log and the loops' own descriptors, as each client connection
/// may hold an upstream connection while its request is proxied (1024 gives 448).
[[nodiscard]] std::size_t ConnectionLimitFor(std::uint64_t open_files);

/// Resolves a Go-style listen address (see Server::Listen). An empty host means every interface.
[[nodiscard]] Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view addr);

}  // namespace tessary::http

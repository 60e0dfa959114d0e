#pragma once

// End-to-end helpers: the real server binary as a child process, one-shot runs of its operator
// commands, and blocking HTTP clients that talk raw bytes to 127.0.0.1.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::e2e {

struct ServerOptions {
  /// The child's whole environment (nothing is inherited), plus APP_ADDR unless given here,
  /// METRICS_ADDR empty (no metrics listener) unless given, and APP_THREADS from
  /// TESSARY_E2E_APP_THREADS when that is set and APP_THREADS is not given.
  std::map<std::string, std::string> env;
  /// Working directory; a fresh temporary folder when empty.
  std::string workdir;
  /// The program to run; this build's `tessary` when empty.
  std::string binary;
};

/// The `tessary` binary of this build, running as a child process. Standard output is captured
/// line by line; standard error passes through to the test's.
class ServerProcess {
 public:
  /// Spawns the binary with APP_ADDR=127.0.0.1:<free port> (unless opts.env has APP_ADDR) and
  /// waits up to 30 s for the "starting server" line or the process's exit.
  static std::unique_ptr<ServerProcess> Start(ServerOptions opts);

  /// The port from APP_ADDR.
  [[nodiscard]] int Port() const;
  /// Every stdout line so far.
  [[nodiscard]] std::vector<std::string> Lines() const;
  /// Waits until some line contains `substring`.
  bool WaitForLine(std::string_view substring, std::chrono::milliseconds timeout);
  void Signal(int sig);
  /// The exit status (128+signal when killed by one), or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool Running();
  [[nodiscard]] const std::string& Workdir() const { return workdir_; }

  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  struct State;

 private:
  static std::unique_ptr<ServerProcess> startOnce(ServerOptions opts);
  ServerProcess() = default;
  int pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  bool reaped_ = false;
  bool reported_ = false;  // a failed exit's last lines went to stderr
  std::string workdir_;
  std::shared_ptr<State> state_;
};

/// What a finished command run left behind.
struct CommandResult {
  int status = -1;  ///< the exit code, or 128+signal when killed by one
  std::string out;  ///< all of standard output
  std::string err;  ///< all of standard error
};

/// Runs the `tessary` binary of this build with `args`, exactly `env` as its environment (nothing
/// is inherited), in `workdir`; writes `input` to its standard input, then closes it, and collects
/// both outputs until the process ends. After 60 s the process is killed (status 128+SIGKILL).
/// Throws std::runtime_error when the process cannot be started.
CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& workdir,
                         std::string_view input = {});

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first value of `name` (case-insensitive), or "".
  [[nodiscard]] std::string Header(std::string_view name) const;
  /// Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string> Headers(std::string_view name) const;
};

/// Sends `raw_request` to 127.0.0.1:port and reads one response (no body for a HEAD request or
/// for 1xx/204/304). Throws std::runtime_error on connection failure or after 30 s.
HttpResponse Fetch(int port, std::string_view raw_request);

/// A connection to 127.0.0.1:port, its descriptor (the caller closes it). Throws
/// std::runtime_error when it cannot be made.
int Connect(int port);

/// What a raw exchange got back.
struct RawResult {
  std::string data;     ///< every byte received
  bool closed = false;  ///< the server closed the connection (EOF or reset)
};

/// Sends `raw` (then keeps the connection open, never half-closes) and collects what arrives
/// until the server closes the connection or `wait` passes with nothing more arriving.
RawResult Exchange(int port, std::string_view raw, std::chrono::milliseconds wait);

/// Bytes a client sends after a pause.
struct Piece {
  std::chrono::milliseconds pause{0};
  std::string bytes;
};

/// Exchange, with the request bytes sent piece by piece, each after its pause.
RawResult Exchange(int port, const std::vector<Piece>& pieces, std::chrono::milliseconds wait);

/// `size` bytes that differ with `seed`: a byte read from another request's place shows.
std::string PatternedBody(std::size_t size, int seed);

/// A pipeline whose second body comes late: a POST of `first_body` to `first_path`, then a POST
/// of `second_body` to `second_path` of which the head and the first 200 bytes come along, and
/// 200 ms later the rest of that body followed by `last` (a whole request, written as is).
std::vector<Piece> LateBodyPipeline(std::string_view first_path,
                                    std::string_view first_body,
                                    std::string_view second_path,
                                    std::string_view second_body,
                                    std::string_view last);

/// Splits `data` into consecutive HTTP responses (Content-Length or chunked framing); what
/// cannot be parsed is left out.
std::vector<HttpResponse> ParseResponses(std::string_view data, bool head_request = false);

/// A TCP port on 127.0.0.1 that nothing listens on (bound, then released): free to bind.
int FreePort();

/// A TCP port on 127.0.0.1 where connections are refused, for as long as this process runs.
int ClosedPort();

}  // namespace tessary::e2e

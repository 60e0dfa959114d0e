#include "e2e/harness.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The mutex guards lines and eof, which the reader thread writes while test threads read them. eof
// turns true after the last line is stored, so whoever sees it set has the complete output. The
// reader must be joined before this object goes away, because destroying a joinable std::thread
// terminates the program.
struct ServerProcess::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool eof = false;
  std::thread reader;
};

namespace {

HttpResponse fromMessage(const bhttp::response<bhttp::string_body>& m) {
  HttpResponse r;
  // result_int() gives the number as received, even for a code that has no name in Beast's status
  // enum.
  r.status = static_cast<int>(m.result_int());
  // Repeated fields such as Set-Cookie stay separate entries, which is what lets Headers() return
  // each value.
  for (const auto& f : m)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = m.body();
  return r;
}

// execve's argument and environment arrays for `binary` (the binary of this build when empty);
// built before fork, since the child may only make async-signal-safe calls.
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env,
           const std::string& binary = {}) {
    argText_.push_back(binary.empty() ? std::string(TESSARY_BINARY_DIR) + "/src/app/tessary"
                                      : binary);
    argText_.insert(argText_.end(), args.begin(), args.end());
    for (const auto& [k, v] : env)
      envText_.push_back(k + "=" + v);
    for (std::string& a : argText_)
      argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : envText_)
      envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;  // the arrays point into the texts
  ExecArgs& operator=(const ExecArgs&) = delete;

  [[nodiscard]] const char* Binary() const { return argText_.front().c_str(); }
  [[nodiscard]] char* const* Argv() const { return argv_.data(); }
  [[nodiscard]] char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argText_, envText_;
  std::vector<char*> argv_, envp_;
};

// A close-on-exec pipe whose ends close when it goes out of scope.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseRead() { closeFd(read); }
  void CloseWrite() { closeFd(write); }

 private:
  // Writing -1 back makes a second close harmless, which matters because a reused descriptor
  // number could belong to something else by then. RunCommand also reads -1 as "this end is
  // finished".
  static void closeFd(int& fd) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

// Holds SIGPIPE blocked on this thread, so that writing to a child that stopped reading fails
// with EPIPE instead of killing the test; a SIGPIPE raised meanwhile is discarded on the way out.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so the destructor must know
    // about it and leave it in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // The signal has to be consumed while it is still blocked; restoring the old mask first could
    // deliver it and kill the test. The zero timeout makes sigtimedwait return at once.
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  /// The mask from before, for a child to start with.
  [[nodiscard]] const sigset_t& Previous() const { return previous_; }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool wasPending_ = false;
};

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, and death by SIGKILL
// (9) gives 128 + 9 = 137.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return -1;
}

// Blocks until the child has ended, so it is called where the child is exiting or was just killed.
// The callers drop the status; the point is to leave no zombie behind.
int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return statusOf(wstatus);
}

}  // namespace

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  }
  return fd;
}

std::unique_ptr<ServerProcess> ServerProcess::Start(ServerOptions opts) {
  if (opts.env.contains("APP_ADDR"))
    return startOnce(std::move(opts));
  // A port found free can be taken by anything on the machine before the server binds it (the
  // suites run side by side): then the server stops at once, and another port is tried.
  for (int attempt = 1;; ++attempt) {
    opts.env["APP_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    auto p = startOnce(opts);
    // startOnce has already waited for the start line or the end of output, so a zero timeout just
    // searches what has been collected. Attempts 1 to 4 can lead to a retry; the fifth server is
    // returned whatever happened to it.
    if (attempt < 5 && p->WaitForLine("Address already in use", {})) {
      (void)p->Wait(std::chrono::seconds(5));
      continue;
    }
    // A server that stopped before it started is reaped now, so that Running() says so at once
    // (its output closes a moment before it can be reaped), and its last lines are shown.
    if (!p->WaitForLine("starting server", {}))
      (void)p->Wait(std::chrono::seconds(5));
    return p;
  }
}

std::unique_ptr<ServerProcess> ServerProcess::startOnce(ServerOptions opts) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  // The suite runs again with a given number of event loops (see tests/e2e/CMakeLists.txt).
  if (const char* loops = std::getenv("TESSARY_E2E_APP_THREADS");
      loops != nullptr && *loops != '\0' && !opts.env.contains("APP_THREADS")) {
    opts.env["APP_THREADS"] = loops;
  }
  // The metrics listener's default port is one for the whole machine: a test that wants it
  // names an address.
  opts.env.try_emplace("METRICS_ADDR", "");
  const std::string& addr = opts.env["APP_ADDR"];
  p->port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  if (opts.workdir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    opts.workdir = tmpl;
  }
  p->workdir_ = opts.workdir;

  const ExecArgs exec({}, opts.env, opts.binary);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(pipefd[1], STDOUT_FILENO);
    if (::chdir(opts.workdir.c_str()) != 0)
      ::_exit(127);
    ::execve(exec.Binary(), exec.Argv(), exec.Envp());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  p->pid_ = pid;
  p->state_ = std::make_shared<State>();
  p->state_->reader = std::thread([state = p->state_, fd = pipefd[0]] {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(state->mu);
        state->lines.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
        state->cv.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(state->mu);
    if (!partial.empty())
      state->lines.push_back(partial);
    state->eof = true;
    state->cv.notify_all();
  });
  p->WaitForLine("starting server", std::chrono::seconds(30));
  return p;
}

int ServerProcess::Port() const {
  return port_;
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

// Also searches lines that arrived before the call, so a test cannot miss one by asking late.
// Returns false on timeout and also when the output ended without a match.
bool ServerProcess::WaitForLine(std::string_view substring, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : state_->lines) {
      if (l.find(substring) != std::string::npos)
        return true;
    }
    // End of output ends the wait too, since no further line can come. That is why the lines are
    // searched again below, still under the lock, to tell a match from a mere end.
    return state_->eof;
  }) && [&] {
    for (const auto& l : state_->lines) {
      if (l.find(substring) != std::string::npos)
        return true;
    }
    return false;
  }();
}

// Once the child is reaped, the system may give its pid to another process, so nothing is sent
// then. Until that point even an ended child keeps its pid.
void ServerProcess::Signal(int sig) {
  if (!reaped_)
    ::kill(pid_, sig);
}

// Not a pure query: the call that first finds the child ended also reaps it and stores the status.
// A child can be waited for just once, so later calls rely on reaped_.
bool ServerProcess::Running() {
  if (reaped_)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Polls Running() every 10 ms, and at least once even with a zero timeout. A timeout leaves the
// server running, so the caller can wait again.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect the last lines.
  std::unique_lock lock(state_->mu);
  // Bounded, because a process that inherited the server's standard output could keep the pipe
  // open after the server is gone.
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->eof; });
  // A server that fails says why in its last lines; a test that only sees the status could not.
  if (status_ != 0 && !reported_) {
    reported_ = true;
    // The test avoids unsigned wraparound on short output: 50 lines start at index 30, 7 lines at
    // index 0.
    const std::size_t from = state_->lines.size() > 20 ? state_->lines.size() - 20 : 0;
    std::fprintf(
        stderr, "server on port %d ended with status %d; its last lines:\n", port_, status_);
    for (std::size_t i = from; i < state_->lines.size(); ++i)
      std::fprintf(stderr, "  %s\n", state_->lines[i].c_str());
  }
  return status_;
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reader leaves its loop at end of file, which comes once the write end is closed
  // everywhere, so the child has to be gone before this join.
  if (state_ && state_->reader.joinable())
    state_->reader.join();
}

CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& workdir,
                         std::string_view input) {
  constexpr auto kTimeLimit = std::chrono::seconds(60);
  const ExecArgs exec(args, env);
  Pipe in, out, err;
  // The child writes errno here when chdir or execve fails; close-on-exec makes a successful
  // start read as end of file.
  Pipe startup;
  // Non-blocking, so that a write larger than the room in the pipe cannot stall the loop while
  // the child waits for its outputs to be read.
  if (::fcntl(in.write, F_SETFL, O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("fcntl failed: ") + std::strerror(errno));

  // Set before fork, so the child inherits the blocked mask. A mask also survives execve, hence
  // the child restores the previous one first.
  const SigpipeBlock sigpipe;
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::pthread_sigmask(SIG_SETMASK, &sigpipe.Previous(), nullptr);
    ::dup2(in.read, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    // The first number names the step that failed (0 for chdir, 1 for execve), the second is its
    // errno. The parent builds its message from the pair.
    int failure[2] = {0, 0};
    if (::chdir(workdir.c_str()) != 0) {
      failure[1] = errno;
    } else {
      ::execve(exec.Binary(), exec.Argv(), exec.Envp());
      failure[0] = 1;
      failure[1] = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(startup.write, failure, sizeof failure);
    ::_exit(127);
  }
  // The child's ends must be closed in the parent: an open write end here would keep the reads
  // below from ever reaching end of file, and the startup read would block forever.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  startup.CloseWrite();

  int failure[2] = {0, 0};
  ssize_t got;
  // Waits until the child has either replaced itself through execve, which gives 0 bytes, or
  // reported a failure. The time limit therefore starts counting after the program was launched.
  while ((got = ::read(startup.read, failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    reap(pid);
    const std::string step =
        failure[0] == 0 ? "chdir to " + workdir : std::string("execve of ") + exec.Binary();
    throw std::runtime_error(step + " failed: " + std::strerror(failure[1]));
  }

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  bool killed = false;
  const auto killChild = [&] {
    ::kill(pid, SIGKILL);
    killed = true;
  };
  std::size_t written = 0;
  if (input.empty())
    in.CloseWrite();
  // Goes on until both outputs reached end of file and the input is delivered or refused. Serving
  // all three together avoids a deadlock in which each side waits on a full pipe.
  while (!killed && (out.read >= 0 || err.read >= 0 || in.write >= 0)) {
    std::vector<pollfd> fds;
    if (out.read >= 0)
      fds.push_back({out.read, POLLIN, 0});
    if (err.read >= 0)
      fds.push_back({err.read, POLLIN, 0});
    if (in.write >= 0)
      fds.push_back({in.write, POLLOUT, 0});
    // Rounding up keeps 0.4 ms left from becoming a timeout of 0, which would end the run early.
    // The clamp to 0 matters as well, since poll takes a negative timeout as "wait forever".
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0) {
      // kill and waitpid may change errno, so it is saved for the message.
      const int e = errno;
      ::kill(pid, SIGKILL);
      reap(pid);
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(e));
    }
    if (ready == 0) {
      killChild();
      break;
    }
    for (const pollfd& p : fds) {
      // Tests for any event rather than POLLIN or POLLOUT: a closed peer can show up as POLLHUP or
      // POLLERR alone, and the read or write below then reports the end or the error.
      if (p.revents == 0)
        continue;
      if (p.fd == in.write) {
        // May take just part of the input; written remembers how far it got, and the next round
        // continues there.
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        if (n > 0)
          written += static_cast<std::size_t>(n);
        // A child that closed its standard input gets no more of it (EPIPE).
        if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN))
          in.CloseWrite();
        continue;
      }
      char buf[8192];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out.read ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.fd == out.read ? out.CloseRead() : err.CloseRead();
      }
    }
  }
  in.CloseWrite();
  out.CloseRead();
  err.CloseRead();

  // The outputs can close before the process ends; the time limit holds for the whole run.
  for (;;) {
    int wstatus = 0;
    // After SIGKILL the child is sure to end, so waiting may block. Otherwise WNOHANG returns 0
    // while it runs, which lets the deadline be checked between short sleeps.
    const pid_t done = ::waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
    if (done == pid) {
      result.status = statusOf(wstatus);
      break;
    }
    if (done < 0 && errno != EINTR)
      break;  // the status stays -1
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        killChild();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return result;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name))
      return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name))
      out.push_back(v);
  }
  return out;
}

// Looks blocking to the caller: the handlers run inside io.run() on this thread, so they can refer
// to the locals and to raw_request without copies.
HttpResponse Fetch(int port, std::string_view raw_request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default limits, so that a large page or many headers are not reported as a parse
  // error.
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  // An answer to HEAD may carry a Content-Length with no body behind it; without skip the parser
  // would wait for bytes that never come.
  if (raw_request.starts_with("HEAD "))
    parser.skip(true);
  boost::system::error_code failure;
  bool done = false;
  // Set once for the whole chain, so connecting, writing and reading share the 30 seconds. On
  // expiry the pending operation completes with an error, which ends up in failure.
  stream.expires_after(std::chrono::seconds(30));
  stream.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
      [&](boost::system::error_code ec) {
        if (ec) {
          failure = ec;
          return;
        }
        asio::async_write(
            stream, asio::buffer(raw_request), [&](boost::system::error_code wec, std::size_t) {
              if (wec) {
                failure = wec;
                return;
              }
              bhttp::async_read(
                  stream, buffer, parser, [&](boost::system::error_code rec, std::size_t) {
                    failure = rec;
                    done = !rec;
                  });
            });
      });
  io.run();
  if (!done)
    throw std::runtime_error("fetch from port " + std::to_string(port) + ": " + failure.message());
  return fromMessage(parser.get());
}

RawResult Exchange(int port, std::string_view raw, std::chrono::milliseconds wait) {
  return Exchange(port, std::vector<Piece>{{std::chrono::milliseconds(0), std::string(raw)}}, wait);
}

RawResult Exchange(int port, const std::vector<Piece>& pieces, std::chrono::milliseconds wait) {
  RawResult result;
  const int fd = Connect(port);
  for (const auto& piece : pieces) {
    if (piece.pause.count() > 0)
      std::this_thread::sleep_for(piece.pause);
    std::size_t sent = 0;
    while (sent < piece.bytes.size()) {
      const ssize_t n =
          ::send(fd, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<std::size_t>(n);
    }
  }
  char buf[8192];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready <= 0)
      break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      result.closed = true;
      break;
    }
    result.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

std::string PatternedBody(std::size_t size, int seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed) * 13) % 26);
  return body;
}

std::vector<Piece> LateBodyPipeline(std::string_view first_path,
                                    std::string_view first_body,
                                    std::string_view second_path,
                                    std::string_view second_body,
                                    std::string_view last) {
  constexpr std::size_t kEarly = 200;
  const auto post = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  std::string early = post(first_path, first_body) + std::string(first_body) +
                      post(second_path, second_body) +
                      std::string(second_body.substr(0, kEarly));
  std::string late = std::string(second_body.substr(std::min(kEarly, second_body.size()))) +
                     std::string(last);
  return {{std::chrono::milliseconds(0), std::move(early)},
          {std::chrono::milliseconds(200), std::move(late)}};
}

// Parses one response at a time and cuts its bytes off the front of data. It stops at the first
// incomplete or malformed one, since the start of the next is then unknown. head_request applies
// to all responses in data.
std::vector<HttpResponse> ParseResponses(std::string_view data, bool head_request) {
  std::vector<HttpResponse> out;
  while (!data.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // Lets put() go on into the body instead of stopping after the header.
    parser.eager(true);
    if (head_request)
      parser.skip(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(asio::buffer(data.data() + used, data.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more || (n == 0 && !ec)) {
        if (used >= data.size()) {
          // Tells the parser that no more bytes will come. A body that runs until the connection
          // closes is complete by this, while one cut short of its Content-Length gets an error
          // and is dropped.
          parser.put_eof(ec);
        }
        if (ec || used >= data.size())
          break;
        continue;
      }
      if (ec)
        break;
    }
    if (!parser.is_done())
      break;
    out.push_back(fromMessage(parser.get()));
    data.remove_prefix(used);
  }
  return out;
}

int ClosedPort() {
  // Held bound, without SO_REUSEADDR and never listening, for the life of the process: a
  // connection there is refused, and no server of another suite can take the port meanwhile.
  static std::mutex mu;
  // The descriptors are kept here and not closed, so each call uses up one more port and
  // descriptor.
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which makes the kernel choose a free one; getsockname then reads
  // back which.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind a closed port failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lock(mu);
  held.push_back(fd);
  return ntohs(addr.sin_port);
}

// The port is no longer reserved on return, so another process may take it first; Start retries
// for that reason. The socket never had a connection, so no TIME_WAIT state delays the next bind.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tessary::e2e

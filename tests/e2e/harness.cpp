#include "e2e/harness.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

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
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct ServerProcess::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool eof = false;
  std::thread reader;
};

namespace {

int connectTo(int port) {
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

HttpResponse fromMessage(const bhttp::response<bhttp::string_body>& m) {
  HttpResponse r;
  r.status = static_cast<int>(m.result_int());
  for (const auto& f : m)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = m.body();
  return r;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(ServerOptions opts) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  if (!opts.env.contains("APP_ADDR")) {
    opts.env["APP_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
  }
  const std::string& addr = opts.env["APP_ADDR"];
  p->port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  if (opts.workdir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    opts.workdir = tmpl;
  }
  p->workdir_ = opts.workdir;

  const std::string binary = std::string(TESSARY_BINARY_DIR) + "/src/app/tessary";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : opts.env)
    env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};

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
    ::execve(binary.c_str(), argv.data(), envp.data());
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

bool ServerProcess::WaitForLine(std::string_view substring, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : state_->lines) {
      if (l.find(substring) != std::string::npos)
        return true;
    }
    return state_->eof;
  }) && [&] {
    for (const auto& l : state_->lines) {
      if (l.find(substring) != std::string::npos)
        return true;
    }
    return false;
  }();
}

void ServerProcess::Signal(int sig) {
  if (!reaped_)
    ::kill(pid_, sig);
}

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

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect the last lines.
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->eof; });
  return status_;
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (state_ && state_->reader.joinable())
    state_->reader.join();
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

HttpResponse Fetch(int port, std::string_view raw_request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  if (raw_request.starts_with("HEAD "))
    parser.skip(true);
  boost::system::error_code failure;
  bool done = false;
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
  RawResult result;
  const int fd = connectTo(port);
  std::size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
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

std::vector<HttpResponse> ParseResponses(std::string_view data, bool head_request) {
  std::vector<HttpResponse> out;
  while (!data.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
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

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using e2e::ServerOptions;
using e2e::ServerProcess;

// Settings for a server with both databases reachable and the proxy target on a closed port.
std::map<std::string, std::string> validEnv() {
  static const auto env = e2e::BaseEnv("e2e");
  return env;
}

boost::json::object record(const std::string& line) {
  return boost::json::parse(line).as_object();
}

std::string get(int port, std::string_view request) {
  return std::string(request) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(Lifecycle, StartsWithOneLineServesAndStopsOnSigterm) {
  auto env = validEnv();
  // A working directory with a front-end bundle of the operator's, in place of the built-in one.
  env["ASSET_DIR"] = "web/dist";
  std::string workdir =
      (std::filesystem::temp_directory_path() / "tessary-e2e-dist-XXXXXX").string();
  ASSERT_NE(::mkdtemp(workdir.data()), nullptr);
  std::filesystem::create_directories(workdir + "/web/dist");
  std::ofstream(workdir + "/web/dist/app.css") << "body{}";
  auto server = ServerProcess::Start({env, workdir});
  auto lines = server->Lines();
  // The SQL layer's slow-statement lines depend on the machine's load (start-up creates the
  // app's tables): they are not start-up lines of the server's own.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("{") && record(l).at("msg") == "sql slow";
  });
  std::string all;
  for (const auto& l : lines)
    all += l + "\n";
  ASSERT_EQ(lines.size(), 1u) << all;
  auto start = record(lines[0]);
  EXPECT_EQ(start.at("level"), "INFO");
  EXPECT_EQ(start.at("msg"), "starting server");
  EXPECT_EQ(start.at("addr").as_string(), "127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(start.at("proxy_target").as_string(), env["PRESTASHOP_PROXY_TARGET"]);
  EXPECT_EQ(start.size(), 5u);  // time, level, msg, addr, proxy_target

  const int port = server->Port();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /healthz", 200, "{\"status\":\"ok\"}\n"},
      {"GET /readyz", 200, "{\"status\":\"ready\"}\n"},
      {"GET /healthz?pretty", 200, "{\n  \"status\": \"ok\"\n}\n"},
      {"HEAD /healthz", 502, ""},  // only GET is registered there: passed through
      {"POST /anything", 502, ""},
      {"GET /en/1-x.html", 502, ""},
      {"PROPFIND /", 405, "{\"error\":\"Method Not Allowed\"}\n"},
      {"GET /distributors", 404, "{\"error\":\"Not Found\"}\n"},  // never passed through
      {"GET /dist/app.css", 200, "body{}"},
      {"GET /dist/missing.js", 404, "{\"error\":\"Not Found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = e2e::Fetch(port, get(port, c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("X-Request-Id").size(), 32u);
  }
  auto dist = e2e::Fetch(port, get(port, "GET /dist"));
  EXPECT_EQ(dist.status, 301);
  EXPECT_EQ(dist.Header("Location"), "/dist/");
  auto propfind = e2e::Fetch(port, get(port, "PROPFIND /"));
  EXPECT_NE(propfind.Header("Allow").find("GET"), std::string::npos);
  // Access-log lines trail their answers: wait for a last marked request's line and let any
  // stragglers arrive before counting.
  (void)e2e::Fetch(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: final-marker\r\n\r\n");
  ASSERT_TRUE(server->WaitForLine("\"request_id\":\"final-marker\"", 5s));
  std::this_thread::sleep_for(200ms);

  const auto before = server->Lines().size();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(15s), 0);
  EXPECT_EQ(server->Lines().size(), before);  // nothing more is written on the way out
}

// Holds a listening socket on a loopback port, so the server cannot bind it.
struct BusyPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  BusyPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

TEST(Lifecycle, StartupFailuresAreOneFatalLine) {
  auto env = validEnv();
  BusyPort busy;
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;  // "" removes the setting
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no proxy target", {{"PRESTASHOP_PROXY_TARGET", ""}}, "load config: "},
      {"a client timeout that is no duration",
       {{"SEND_TIMEOUT", "soon"}},
       "load config: SEND_TIMEOUT must be a duration"},
      {"a connection limit that is no number",
       {{"MAX_CONNECTIONS", "many"}},
       "load config: MAX_CONNECTIONS must be a non-negative integer"},
      {"app db unreachable",
       {{"APP_DB_DSN", "root@tcp(127.0.0.1:" + std::to_string(e2e::ClosedPort()) + ")/none"}},
       "open app db: "},
      {"prestashop db unreachable",
       {{"PRESTASHOP_DB_DSN",
         "root@tcp(127.0.0.1:" + std::to_string(e2e::ClosedPort()) + ")/none"}},
       "open prestashop db: "},
      {"no cookie iv",
       {{"PRESTASHOP_COOKIE_IV", ""}},
       "create cookie codec: cookie iv is required"},
      {"no shop tables under the prefix",
       {{"PRESTASHOP_TABLE_PREFIX", "zz_"}},
       "load product route rule: "},
      {"proxy target not a URL",
       {{"PRESTASHOP_PROXY_TARGET", "http://[::1"}},
       "create reverse proxy: "},
      {"proxy read timeout not a duration",
       {{"PROXY_READ_TIMEOUT", "soon"}},
       "create reverse proxy: PROXY_READ_TIMEOUT must be a positive duration"},
      {"proxy connect timeout of nothing",
       {{"PROXY_CONNECT_TIMEOUT", "0s"}},
       "create reverse proxy: PROXY_CONNECT_TIMEOUT must be a positive duration"},
      {"address in use", {{"APP_ADDR", busy_addr}}, "listen tcp " + busy_addr + ": "},
      {"shutdown timeout not a duration",
       {{"SHUTDOWN_TIMEOUT", "later"}},
       "load config: SHUTDOWN_TIMEOUT must be a duration such as 5s, 500ms or 0, got \"later\""},
      {"pool wait not a duration",
       {{"DB_POOL_TIMEOUT", "soon"}},
       "open app db: DB_POOL_TIMEOUT must be a duration such as 5s, 500ms or 0, got \"soon\""},
      {"page deadline negative",
       {{"PAGE_DB_TIMEOUT", "-1s"}},
       "create page handlers: PAGE_DB_TIMEOUT must be a duration such as 5s, 500ms or 0, got "
       "\"-1s\""},
      {"metrics address in use",
       {{"METRICS_ADDR", busy_addr}},
       "serve metrics: listen tcp " + busy_addr + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env;
    for (const auto& [k, v] : c.change) {
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    auto server = ServerProcess::Start({e});
    EXPECT_EQ(server->Wait(30s), 1);
    // Every line is a JSON record. The SQL layer may add its WARN line about a failed
    // connection; the only ERROR is the fatal one.
    std::vector<std::string> records;
    for (const auto& l : server->Lines()) {
      ASSERT_TRUE(l.starts_with("{")) << l;
      if (record(l).at("level") != "WARN")
        records.push_back(l);
    }
    ASSERT_EQ(records.size(), 1u);
    auto fatal = record(records[0]);
    EXPECT_EQ(fatal.at("level"), "ERROR");
    EXPECT_EQ(fatal.at("msg"), "fatal");
    EXPECT_TRUE(std::string(fatal.at("error").as_string()).starts_with(c.error_prefix))
        << fatal.at("error");
  }
}

// A connection that stays open across the steps of a test.
class Client {
 public:
  explicit Client(int port) : fd_(e2e::Connect(port)) {}
  ~Client() { ::close(fd_); }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  std::string ReadUntilClose(std::chrono::milliseconds wait) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

TEST(Lifecycle, DrainFinishesTheRequestInProgressAndAbsorbsMoreSignals) {
  auto server = ServerProcess::Start({validEnv()});
  ASSERT_TRUE(server->Running());
  Client client(server->Port());
  // A request under way: its header is half sent.
  client.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(200ms);
  server->Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  server->Signal(SIGINT);  // absorbed while draining
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server->Running());
  // New connections are no longer accepted.
  EXPECT_THROW(e2e::Fetch(server->Port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"),
               std::runtime_error);
  client.Send("\r\n");
  const std::string answer = client.ReadUntilClose(5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(server->Wait(15s), 0);
}

}  // namespace
}  // namespace tessary

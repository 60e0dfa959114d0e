// The real binary's metrics as Debian's Prometheus scrapes and reads them, and as promtool judges
// them: a private Prometheus on a loopback port of its own, with its own configuration and data,
// scraping the server's metrics listener every 200 ms.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "handlers/page_shop.hpp"
#include "metrics/registry.hpp"
#include "metrics/samples.hpp"
#include "proxy/upstream.hpp"

extern char** environ;

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program `name` on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0)
      return file;
  }
  return {};
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// A program run to its end with `input` on its standard input: its status and its standard
// output and error together.
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun runTool(std::vector<std::string> args, std::string_view input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  auto argv = argvOf(args);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // The tools read all their input before they answer; it fits the pipe's buffer anyway.
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ToolRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A private Prometheus scraping 127.0.0.1:`target` every 200 ms, on a free loopback port, with
// its configuration and data in a folder of its own; stopped and removed when it goes.
class Prometheus {
 public:
  Prometheus(const std::string& binary, int target) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-prom-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n"
           "  scrape_interval: 200ms\n"
           "  scrape_timeout: 150ms\n"
           "  evaluation_interval: 1s\n"
           "scrape_configs:\n"
           "  - job_name: tessary\n"
           "    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << target << "']\n";
    // A port found free may be taken before Prometheus binds it: then it stops, and another
    // port is tried.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = e2e::FreePort();
      start(binary);
      if (!waitReady())
        stop();
    }
    if (pid_ < 0)
      throw std::runtime_error("prometheus did not start; its log:\n" + Log());
  }
  ~Prometheus() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  [[nodiscard]] std::string Log() const {
    std::ifstream in(dir_ / "prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// The value of the instant query `expr`'s first result, or nullopt when it has none.
  std::optional<double> Query(const std::string& expr) {
    const auto r = e2e::Fetch(port_, "GET /api/v1/query?query=" + encode(expr) +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (r.status != 200)
      throw std::runtime_error("query " + expr + ": " + std::to_string(r.status) + " " + r.body);
    const auto doc = boost::json::parse(r.body);
    const auto& result = doc.at("data").at("result").as_array();
    if (result.empty())
      return std::nullopt;
    const auto& value = result.at(0).at("value").as_array();
    return std::stod(std::string(value.at(1).as_string()));
  }

  /// Waits until `expr` gives `want`; the last value read.
  std::optional<double> WaitFor(const std::string& expr, double want) {
    std::optional<double> got;
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      got = Query(expr);
      if (got && *got == want)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }

 private:
  static std::string encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  void start(const std::string& binary) {
    std::vector<std::string> args = {
        binary,
        "--config.file=" + (dir_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (dir_ / "data").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
    };
    const std::string log = (dir_ / "prometheus.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto argv = argvOf(args);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0)
      pid_ = pid;
  }

  bool waitReady() {
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // ended: its port was taken, or worse (the log says)
        return false;
      }
      try {
        if (e2e::Fetch(port_, "GET /-/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .status == 200)
          return true;
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void stop() {
    if (pid_ < 0)
      return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class PrometheusScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test runs where scripts/setup ran; without Prometheus it fails rather than passing
    // without having looked.
    prometheus_bin_ = onPath("prometheus");
    promtool_bin_ = onPath("promtool");
    ASSERT_FALSE(prometheus_bin_.empty()) << "prometheus is not installed (scripts/setup)";
    ASSERT_FALSE(promtool_bin_.empty()) << "promtool is not installed (scripts/setup)";
    auto env = e2e::BaseEnv("metrics");
    env["PRESTASHOP_DB_DSN"] = shop_.unix_dsn;
    env["PRESTASHOP_PROXY_TARGET"] = upstream_.URL();
    env["METRICS_ADDR"] = "127.0.0.1:0";
    // Two loops, both counting: the scrape sums them.
    env["APP_THREADS"] = "2";
    server_ = e2e::ServerProcess::Start({env});
    ASSERT_TRUE(server_->Running());
    ASSERT_TRUE(server_->WaitForLine("\"msg\":\"serving metrics\"", 5s));
    for (const auto& line : server_->Lines()) {
      if (line.find("\"msg\":\"serving metrics\"") != std::string::npos)
        metrics_port_ = static_cast<int>(boost::json::parse(line).at("port").as_int64());
    }
    ASSERT_GT(metrics_port_, 0);
    prometheus_ = std::make_unique<Prometheus>(prometheus_bin_, metrics_port_);
  }
  void TearDown() override {
    prometheus_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s), 0);
    }
  }

  // A browser's first visit (no cookie): our pages give it a visitor, as they do most visits.
  e2e::HttpResponse get(const std::string& target) {
    return e2e::Fetch(server_->Port(),
                      "GET " + target +
                          " HTTP/1.1\r\nHost: shop.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux "
                          "x86_64) Firefox/120.0\r\nConnection: close\r\n\r\n");
  }

  std::string scrape() {
    const auto r = e2e::Fetch(metrics_port_,
                              "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  // Waits until our own scrape shows each series at its value.
  bool waitOwn(const std::vector<std::pair<std::string, double>>& want) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      const std::string text = scrape();
      if (std::all_of(want.begin(), want.end(), [&](const auto& w) {
            return metricstest::Sample(text, w.first) == w.second;
          }))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string prometheus_bin_, promtool_bin_;
  testsupport::TestDatabase shop_ = pagetest::CreatePageShop("metrics_shop");
  proxytest::Upstream upstream_;
  std::unique_ptr<e2e::ServerProcess> server_;
  int metrics_port_ = 0;
  std::unique_ptr<Prometheus> prometheus_;
};

struct Kind {
  std::string name;
  std::string target;
  int status;
};

const Kind kKinds[] = {
    {"product", "/clothes/12-shirt.html", 200},
    {"category", "/3-clothes", 200},
    {"proxy", "/echo", 200},
    {"static", "/dist/none.css", 404},  // the test's working folder has no bundle
    {"health", "/healthz", 200},
};

TEST_F(PrometheusScrape, CountsEveryKindAndAQuantileAndTheBadGatewaysReadBack) {
  ASSERT_EQ(prometheus_->WaitFor(R"(up{job="tessary"})", 1), 1) << prometheus_->Log();
  constexpr int kEach = 5;
  // Two of each on the first loop; then that loop is filled with idle connections (it takes
  // eight before the next loop gets any) and the rest go to the second: each loop has counted
  // some of every kind, and the scrape sums them.
  for (const auto& k : kKinds) {
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(get(k.target).status, k.status) << k.target;
  }
  ASSERT_TRUE(waitOwn({{R"(tessary_http_connections_open{loop="0"})", 0},
                       {R"(tessary_http_connections_open{loop="1"})", 0}}));
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i)
    idle.push_back(e2e::Connect(server_->Port()));
  ASSERT_TRUE(waitOwn({{R"(tessary_http_connections_open{loop="0"})", 8},
                       {R"(tessary_http_connections_open{loop="1"})", 2}}));
  for (const auto& k : kKinds) {
    for (int i = 2; i < kEach; ++i)
      ASSERT_EQ(get(k.target).status, k.status) << k.target;
  }
  for (const int fd : idle)
    ::close(fd);
  // (Should the idle ones time out meanwhile on a slow machine, the first loop takes more.)
  const std::string text = scrape();
  const double first =
      metricstest::Sample(text, R"(tessary_http_loop_requests_total{loop="0"})").value_or(-1);
  const double second =
      metricstest::Sample(text, R"(tessary_http_loop_requests_total{loop="1"})").value_or(-1);
  EXPECT_GE(first, 10);
  EXPECT_GE(second, 1);
  EXPECT_EQ(first + second, 5 * kEach);

  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string code = std::to_string(k.status / 100) + "xx";
    EXPECT_EQ(prometheus_->WaitFor(R"(sum(tessary_http_requests_total{kind=")" + k.name + R"("}))",
                                   kEach),
              kEach);
    EXPECT_EQ(prometheus_->Query(R"(tessary_http_requests_total{kind=")" + k.name +
                                 R"(",code=")" + code + R"("})"),
              kEach);
    EXPECT_EQ(prometheus_->Query(R"(tessary_http_request_duration_seconds_count{kind=")" +
                                 k.name + R"("})"),
              kEach);
  }
  // The median of the health checks lies in the bucket our own exposition puts it in.
  const double median = prometheus_
                            ->Query(R"(histogram_quantile(0.5, sum by (le) )"
                                    R"((tessary_http_request_duration_seconds_bucket{kind="health"})))")
                            .value_or(-1);
  const std::string now = scrape();
  double lower = 0;
  double upper = -1;
  for (const double bound : metrics::kLatencyBuckets) {
    std::string le;
    metrics::AppendValue(le, bound);
    const auto below = metricstest::Sample(
        now, R"(tessary_http_request_duration_seconds_bucket{kind="health",le=")" + le + "\"}");
    ASSERT_TRUE(below) << le;
    if (*below >= kEach / 2.0) {
      upper = bound;
      break;
    }
    lower = bound;
  }
  ASSERT_GT(upper, 0) << "no bucket holds half the health checks";
  EXPECT_GT(median, lower);
  EXPECT_LE(median, upper);

  // promtool accepts the exposition as it is, lint included.
  const ToolRun check = runTool({promtool_bin_, "check", "metrics"}, now);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");

  // With the shop gone the proxy answers 502 itself, and the counter moves.
  const std::string badGateway = R"(tessary_proxy_error_answers_total{code="502"})";
  EXPECT_EQ(prometheus_->WaitFor(badGateway, 0), 0);
  upstream_.Stop();
  EXPECT_EQ(get("/echo").status, 502);
  EXPECT_EQ(get("/echo?again").status, 502);
  EXPECT_EQ(prometheus_->WaitFor(badGateway, 2), 2);
  EXPECT_EQ(prometheus_->WaitFor(R"(tessary_proxy_upstream_errors_total{kind="refused"})", 2), 2);
  EXPECT_EQ(prometheus_->WaitFor(R"(tessary_http_requests_total{kind="proxy",code="5xx"})", 2), 2);
}

}  // namespace
}  // namespace tessary

// What the session middleware adds to a page, over real HTTP on 127.0.0.1 with a real database:
// a first visit (bootstrap: 3 reads, 2 schema reads, 2 inserts, encode), a returning visit
// (decode only), and the same page without the middleware, all in one run. Uses a private
// MariaDB that this program starts with scripts/db (or the one named by TESSARY_TEST_DB_ENV).
//
//   build/bench/session/bench_session [--benchmark_filter=...]

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "config/config.hpp"
#include "cookie/codec.hpp"
#include "cookie/payload.hpp"
#include "files/fake_http.hpp"
#include "session/middleware.hpp"
#include "session/stack.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tessary::sessiontest::Stack;
using tessary::sessiontest::StackOptions;

namespace {

std::string g_db_dir;

// One keep-alive connection, one request at a time.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // Returns the Set-Cookie of the answer (empty when none).
  std::string Get(const std::string& cookie) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/3-clothes", 11);
    req.set(bhttp::field::host, "shop.example");
    req.set(bhttp::field::user_agent, "Mozilla/5.0 Firefox/120.0");
    if (!cookie.empty())
      req.set(bhttp::field::cookie, cookie);
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    if (res.result_int() != 200)
      throw std::runtime_error("status " + std::to_string(res.result_int()));
    auto it = res.find(bhttp::field::set_cookie);
    return it == res.end() ? std::string() : std::string(it->value());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// `returning`: the visitor comes with the cookie of an earlier visit. A cookie is written exactly
// on first visits with the middleware.
void run(benchmark::State& state, StackOptions options, bool returning) {
  const bool expectCookie = options.withSession && !returning;
  Stack stack(std::move(options));
  Client client(stack.Port());
  std::string cookie;
  if (returning) {
    const std::string sc = client.Get("");
    cookie = sc.substr(0, sc.find(';'));
  }
  for (auto _ : state) {
    const std::string sc = client.Get(cookie);
    if (expectCookie == sc.empty())
      state.SkipWithError(expectCookie ? "no cookie written" : "a cookie was written");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PageWithoutSession(benchmark::State& state) {
  run(state, {.withSession = false}, false);
}
void BM_PageFirstVisit(benchmark::State& state) {
  run(state, {}, false);
}
void BM_PageReturningVisit(benchmark::State& state) {
  run(state, {}, true);
}
// The middleware's own work on a returning visit, without HTTP or a database: find the cookie,
// decrypt and parse it, decide that nothing changes; against the bare page handler.
boost::asio::awaitable<tessary::Result<void>> barePage(tessary::http::Context&) {
  co_return tessary::Result<void>{};
}

void stage(benchmark::State& state, bool withSession) {
  tessary::config::Config cfg;
  cfg.PrestaShopVersion = "8.2.1";
  cfg.PrestaShopShopID = "1";
  cfg.RouteOwnershipConfig = "/product/";
  cfg.PrestaShopCookieKey = tessary::sessiontest::VectorsCookieKey();
  cfg.PrestaShopCookieIV = "bench-iv";
  auto codec = tessary::cookie::NewNativeCodec(cfg.CookieConfig());
  tessary::cookie::SessionContext visitor;
  auto parsed = tessary::cookie::parsePlaintext(
      "date_add|2024-03-09 17:05:00\xC2\xA4id_lang|1\xC2\xA4id_cart|"
      "\xC2\xA4id_language|1\xC2\xA4iso_code_country|US\xC2\xA4id_currency|1"
      "\xC2\xA4id_shop|1\xC2\xA4id_guest|25\xC2\xA4id_connections|31");
  visitor.Values = std::move(parsed.Values);
  visitor.OrderedKeys = std::move(parsed.OrderedKeys);
  const std::string cookie = cfg.DeriveCookieName("shop.example") + "=" + *codec->Encode(&visitor);
  tessary::http::Handler handler = barePage;
  if (withSession) {
    handler =
        tessary::session::Session(cfg, codec, nullptr, nullptr, nullptr, {})(std::move(handler));
  }
  for (auto _ : state) {
    tessary::fakes::FakeContext ctx("GET",
                                    "/product/12-shirt",
                                    {{"Host", "shop.example"},
                                     {"User-Agent", "Mozilla/5.0 Firefox/120.0"},
                                     {"Cookie", cookie}});
    auto r = tessary::fakes::RunHandler(handler, ctx);
    if (!r || ctx.response.Header().count("Set-Cookie") != 0)
      state.SkipWithError("the returning visit was not left as it came");
  }
}

void BM_StageWithoutSession(benchmark::State& state) {
  stage(state, false);
}
void BM_StageReturningVisit(benchmark::State& state) {
  stage(state, true);
}
BENCHMARK(BM_StageWithoutSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageReturningVisit)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PageWithoutSession)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFirstVisit)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageReturningVisit)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the usual table, then what each visit adds to the page without the middleware.
class AddedLatency : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: its single run, or the mean of its repetitions.
    for (const auto& r : runs) {
      if (r.iterations == 0)
        continue;
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type != Run::RT_Iteration && !mean)
        continue;
      const double ns =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
      times_[r.run_name.function_name] = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto at = [this](const std::string& name) -> double {
      auto it = times_.find(name);
      return it == times_.end() ? 0 : it->second;
    };
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_PageFirstVisit", "BM_PageWithoutSession"},
        {"BM_PageReturningVisit", "BM_PageWithoutSession"},
        {"BM_StageReturningVisit", "BM_StageWithoutSession"},
    };
    for (const auto& [name, baseline] : pairs) {
      const double ns = at(name);
      const double base = at(baseline);
      if (ns <= 0 || base <= 0)
        continue;
      fmt::print("{:<24} adds {:8.1f} us per request ({:.2f}x {}, {:.1f} us)\n",
                 name,
                 (ns - base) / 1000,
                 ns / base,
                 baseline,
                 base / 1000);
    }
  }

 private:
  std::map<std::string, double> times_;
};

bool StartServer() {
  if (const char* env = std::getenv("TESSARY_TEST_DB_ENV"); env != nullptr && *env != '\0')
    return false;
  g_db_dir = (std::filesystem::temp_directory_path() /
              ("tessary-bench-session-db-" + std::to_string(::getpid())))
                 .string();
  const std::string cmd = std::string(TESSARY_SOURCE_DIR) + "/scripts/db start " + g_db_dir;
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("scripts/db start failed");
  ::setenv("TESSARY_TEST_DB_ENV", (g_db_dir + "/env").c_str(), 1);
  return true;
}

void StopServer() {
  const std::string cmd = std::string(TESSARY_SOURCE_DIR) + "/scripts/db stop " + g_db_dir;
  (void)std::system(cmd.c_str());
  std::filesystem::remove_all(g_db_dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool started = StartServer();
  AddedLatency reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (started)
    StopServer();
  return 0;
}

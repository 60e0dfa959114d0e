// The real binary against malformed requests: whatever arrives, the process stays up and every
// answer it gives is a well-formed HTTP response.

#include <atomic>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "proxy/upstream.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Serves three purposes: the base for the NUL cases, the valid start of the pipelined ones, and
// the final health check.
constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Case {
  // Used only to label a failure.
  std::string kind;
  std::string raw;
  // The connection starts with a valid request, whose 200 must come back first.
  bool validFirst = false;
};

// Every case from a fixed seed, so that a failure can be reproduced.
class Garbage {
 public:
  explicit Garbage(std::uint32_t seed) : rng_(seed) {}

  // Builds 311 cases from one generator. The draws are shared, so adding, removing or moving a
  // group changes the random content of the groups after it, and a case number from an earlier
  // failure no longer means the same input.
  std::vector<Case> Cases() {
    std::vector<Case> out;
    const auto add = [&out](std::string kind, std::string raw, bool validFirst = false) {
      out.push_back({std::move(kind), std::move(raw), validFirst});
    };
    // Half end in a blank line, so that the parser gets to judge them instead of waiting.
    for (int i = 0; i < 60; ++i)
      add("random bytes", bytes(1 + pick(2000)) + (i % 2 == 0 ? "\r\n\r\n" : ""));
    // The cut lies between 0 and one byte short of the full length, so the request is never
    // complete; a cut at 0 sends nothing.
    for (int i = 0; i < 40; ++i) {
      const std::string valid =
          "POST /en/1-x.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
      add("truncated", valid.substr(0, pick(valid.size())));
    }
    // Each filler is 60000 to 199999 bytes long, once in a single header and once in the request
    // line.
    for (int i = 0; i < 8; ++i) {
      add("huge header line",
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(60000 + pick(140000), 'a') +
              "\r\n\r\n");
      add("huge request line",
          "GET /" + std::string(60000 + pick(140000), 'b') +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Framing that breaks in different places: sizes that are no hex number, twenty f digits that
    // overflow 64 bits, a size of 3 before five bytes of data, bare line feeds, an overlong
    // extension, and a body that ends inside its chunk.
    const std::string badChunks[] = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "-1\r\nhello\r\n0\r\n\r\n",
        "ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
        "5\r\nhelloXX0\r\n\r\n",
        "5\nhello\n0\n\n",
        "5;" + std::string(9000, 'e') + "\r\nhello\r\n0\r\n\r\n",
        "3\r\nhello\r\n0\r\n\r\n",
        "0x5\r\nhello\r\n0\r\n\r\n",
        " 5\r\nhello\r\n0\r\n\r\n",
        "5\r\nhello\r\n0\r\nTrailer: \x01\r\n\r\n",
        "\r\n\r\n",
        "5\r\nhel",
    };
    for (const auto& chunks : badChunks) {
      for (const std::string_view path : {"/en/1-x.html", "/echo", "/healthz"}) {
        add("bad chunked framing",
            "POST " + std::string(path) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                std::string(chunks));
      }
    }
    // Inserts one to three NULs at any place before the last byte. They are made by count, since a
    // plain string literal would be taken to end at its first NUL.
    for (int i = 0; i < 30; ++i) {
      std::string raw(kHealthz);
      raw.insert(pick(raw.size()), std::string(1 + pick(3), '\0'));
      add("NUL bytes", std::move(raw));
    }
    // Incomplete and non-hex escapes stand next to ones that decode to something awkward: %C0%AF
    // is an overlong UTF-8 slash, %FF%FE is not UTF-8 at all, and ..%2F..%2F turns into ../../
    // once decoded.
    const std::string_view escapes[] = {"%",
                                        "%0",
                                        "%zz",
                                        "%G1",
                                        "%00",
                                        "%%",
                                        "%C0%AF",
                                        "%FF%FE",
                                        "..%2F..%2F",
                                        "%2e%2e/",
                                        "%25",
                                        "%u0041"};
    for (int i = 0; i < 36; ++i) {
      const std::string_view prefixes[] = {"/dist/", "/en/", "/", "/healthz", "/en/3-"};
      // A drawn target may read "/en/%zzx%": a prefix, an escape, the letter x and another escape.
      // About one in three also gets a query that ends in an escape.
      std::string target = std::string(prefixes[pick(std::size(prefixes))]) +
                           std::string(escapes[pick(std::size(escapes))]) + "x" +
                           std::string(escapes[pick(std::size(escapes))]);
      if (pick(3) == 0)
        target += ".html?q=" + std::string(escapes[pick(std::size(escapes))]);
      add("invalid escapes", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Sits on the integer limits: 18446744073709551615 is the largest unsigned 64-bit value, the
    // next entry is one above it, and 9223372036854775808 is one above the signed maximum. The
    // entry with a line break adds a second, contradicting header. The body sent is five bytes
    // each time.
    const std::string_view lengths[] = {"99999999999999999999999",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "9223372036854775808",
                                        "-1",
                                        "+5",
                                        "1e9",
                                        "0x10",
                                        "5, 6",
                                        "5\r\nContent-Length: 6",
                                        "",
                                        " 5 5"};
    for (const auto& length : lengths) {
      for (const std::string_view path : {"/en/1-x.html", "/echo"}) {
        add("absurd Content-Length",
            "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::string(length) + "\r\n\r\nhello");
      }
    }
    for (int i = 0; i < 10; ++i) {
      std::string raw = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      // Gives 500 to 10499 short headers, roughly 5 to 125 kB in all, so the number of lines is
      // tested and not the length of one.
      const std::size_t count = 500 + pick(10000);
      for (std::size_t h = 0; h < count; ++h)
        raw += "X-H" + std::to_string(h) + ": v\r\n";
      add("many headers", raw + "\r\n");
    }
    // The entries with the sv suffix contain NUL bytes. Without it the view would measure the
    // literal up to the first NUL and drop the rest.
    const std::string_view heads[] = {
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1x\r\nHost: a\r\n\r\n",
        "get / http/1.1\r\nHost: a\r\n\r\n",
        "GET\r\n\r\n",
        "GET  /  HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET http://127.0.0.1/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
        "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"sv,
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: \x01\x02\r\nConnection: upgrade\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nHost: \xff\xfe\r\nCookie: \xff=\x00\r\n\r\n"sv,
        "GET /en/1-x.html HTTP/1.1\r\nHost: a\r\nCookie: PrestaShop-0=%%%%\r\n\r\n",
    };
    for (const auto& head : heads)
      add("malformed head", std::string(head));
    for (int i = 0; i < 40; ++i)
      add("pipelined garbage",
          std::string(kHealthz) + bytes(1 + pick(1500)) + (i % 2 == 0 ? "\r\n\r\n" : ""),
          true);
    return out;
  }

 private:
  // Returns 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    // Takes one draw per byte and keeps its low eight bits, so CR, LF and NUL can occur too.
    for (auto& c : s)
      c = static_cast<char>(rng_() & 0xFF);
    return s;
  }

  std::mt19937 rng_;
};

// Empty when `data` (everything one connection got back) is acceptable, else why not.
std::string judge(const Case& c, const std::string& data) {
  // Silence is acceptable for malformed input, since the server may close the connection or still
  // be waiting for more. It is a failure only when a valid request came first.
  if (data.empty())
    return c.validFirst ? "no answer to the valid request" : "";
  // A status line first: "HTTP/1.x NNN " with a final status code.
  if (data.size() < 13 || !(data.starts_with("HTTP/1.1 ") || data.starts_with("HTTP/1.0 ")) ||
      data[9] < '2' || data[9] > '5' || !std::isdigit(static_cast<unsigned char>(data[10])) ||
      !std::isdigit(static_cast<unsigned char>(data[11])) || data[12] != ' ') {
    return "not a status line: " + data.substr(0, 40);
  }
  // One connection can bring back several responses, and each is held to the same status rules.
  const auto responses = e2e::ParseResponses(data);
  if (responses.empty())
    return "unparsable answer: " + data.substr(0, 80);
  for (const auto& r : responses) {
    if (r.status < 200 || r.status > 599)
      return "status " + std::to_string(r.status);
    // An internal error means a request reached code that failed on it.
    if (r.status == 500)
      return "500: " + r.body;
  }
  // Only the first response belongs to the valid request; the ones after it answer the garbage and
  // may be any final status except 500.
  if (c.validFirst &&
      (responses.front().status != 200 || responses.front().body != "{\"status\":\"ok\"}\n")) {
    return "the valid request got " + std::to_string(responses.front().status);
  }
  return "";
}

TEST(Garbage, MalformedRequestsGetAnswersAndLeaveTheServerUp) {
  // A shop stand-in behind the proxy, so that bodies are read and relayed, not refused at once.
  proxytest::Upstream upstream;
  auto env = e2e::BaseEnv("garbage");
  // Has to be set before Start, because the new process receives its settings from this map.
  env["PRESTASHOP_PROXY_TARGET"] = upstream.URL();
  auto server = e2e::ServerProcess::Start({env, ""});
  const int port = server->Port();
  const std::vector<Case> cases = Garbage(20261220).Cases();

  // Connections in parallel so that the waits of the ones left unanswered overlap.
  std::vector<std::string> verdicts(cases.size());
  // Hands each index to exactly one worker. A worker writes only the verdict slot of its own
  // index, so the vector needs no lock, and it is read only after the joins.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // With every wait used in full, 271 cases at 150 ms and 40 at one second would take about 80
  // seconds in sequence; eight workers bring that to about ten.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        try {
          // Longer where an answer is owed, so that a loaded machine cannot miss it.
          const auto wait = cases[i].validFirst ? 1000ms : 150ms;
          verdicts[i] = judge(cases[i], e2e::Exchange(port, cases[i].raw, wait).data);
        } catch (const std::exception& e) {
          // An exception that left the thread would end the whole test program, so it is recorded
          // as this case's verdict.
          verdicts[i] = e.what();
        }
      }
    });
  }
  for (auto& w : workers)
    w.join();

  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(verdicts[i], "") << "case " << i << " (" << cases[i].kind << ")";
  // Separates a dead process from one that still runs but no longer answers, which the request
  // below would reveal.
  ASSERT_TRUE(server->Running());
  const auto health = e2e::Fetch(port, kHealthz);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace tessary

// A head TakePlainHead takes must come out exactly as Beast's parser reads it, with the same
// account of the message (complete, or a body of the same length to come, the same keep-alive);
// a head Beast refuses must never be taken. Beast's parser is the reference, for request heads
// and for answer heads alike.

#include "http/plain_head.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "http/message_parser.hpp"

namespace tessary::http {
namespace {

namespace bhttp = boost::beast::http;

// A parser's account of the message after the head, and the head's fields, as the server
// and the proxy read them.
struct Account {
  std::vector<std::tuple<bhttp::field, std::string, std::string>> fields;
  bool gotSome = false, headerDone = false, done = false, chunked = false, needEOF = false;
  bool keepAlive = false, upgrade = false;
  std::optional<std::uint64_t> length, remaining;

  bool operator==(const Account&) const = default;
};

template <class Parser>
Account accountOf(const Parser& p) {
  Account r;
  for (const auto f : p.Head())
    r.fields.emplace_back(f.name(), f.name_string(), f.value());
  r.gotSome = p.got_some();
  r.headerDone = p.is_header_done();
  r.done = p.is_done();
  r.chunked = p.chunked();
  r.needEOF = p.need_eof();
  r.keepAlive = p.keep_alive();
  r.upgrade = p.upgrade();
  if (const auto n = p.content_length())
    r.length = *n;
  if (const auto n = p.content_length_remaining())
    r.remaining = *n;
  return r;
}

// Everything the server reads from a request's parser after the head.
struct Reading {
  std::string method;
  bhttp::verb verb = bhttp::verb::unknown;
  std::string target;
  unsigned version = 0;
  bool headKeepAlive = false;
  Account account;

  bool operator==(const Reading&) const = default;
};

Reading readingOf(const RequestParser& p) {
  const RequestHeader& h = p.Head();
  return Reading{std::string(h.method_string()),
                 h.method(),
                 std::string(h.target()),
                 h.version(),
                 h.keep_alive(),
                 accountOf(p)};
}

void setUp(RequestParser& p) {
  // As the connection sets it up: the head's size is checked before the parser sees it.
  p.header_limit(1u << 20);
  p.body_limit(boost::none);
  p.eager(false);
}

// Beast's reading of the whole head, or nothing when it refuses it or reads only part of it.
std::optional<Reading> beastReading(RequestParser& p, const std::string& head) {
  boost::system::error_code ec;
  const std::size_t used = p.put(boost::asio::buffer(head), ec);
  if (ec || !p.is_header_done() || used != head.size())
    return std::nullopt;
  return readingOf(p);
}

// A head the plain reader took, as it read it: Beast must take it too, and read the same.
template <class Reading>
void expectAsBeastRead(const Reading& got,
                       const std::optional<Reading>& want,
                       const std::string& text) {
  EXPECT_TRUE(want.has_value()) << "taken, but Beast refuses: " << testing::PrintToString(text);
  if (want) {
    EXPECT_TRUE(got == *want) << testing::PrintToString(text);
  }
}

// Checks one head both ways; whether the plain reader took it.
bool checkHead(const std::string& head) {
  RequestParser beast;
  setUp(beast);
  const std::optional<Reading> want = beastReading(beast, head);

  RequestParser plain;
  setUp(plain);
  const bool taken = plain.TakePlainHead(head);
  if (taken) {
    expectAsBeastRead(readingOf(plain), want, head);
  } else {
    // Refused: the same parser then reads it with Beast, as if the attempt had not been made.
    EXPECT_FALSE(plain.got_some());
    const std::optional<Reading> got = beastReading(plain, head);
    EXPECT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(head);
    if (got && want) {
      EXPECT_TRUE(*got == *want) << testing::PrintToString(head);
    }
  }
  return taken;
}

TEST(PlainHead, HandWrittenHeadsReadAsBeastReadsThem) {
  struct Case {
    std::string head;
    bool taken;
  };
  const std::string wrk = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  const std::string browser =
      "GET /en/3-clothes?page=2 HTTP/1.1\r\n"
      "Host: shop.test\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Referer: https://shop.test/en/\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: PrestaShop-abc=def0123456789; other=1\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "Sec-Fetch-Dest: document\r\n"
      "Sec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Site: same-origin\r\n"
      "Sec-Fetch-User: ?1\r\n\r\n";
  const std::string line = "GET / HTTP/1.1\r\n";
  const auto with = [&](const std::string& fields) { return line + fields + "\r\n"; };
  const Case cases[] = {
      {wrk, true},
      {browser, true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET http://shop.test/a?b=c HTTP/1.1\r\nHost: shop.test\r\n\r\n", true},
      {"CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n", true},
      {"PROPFIND /dav HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", true},  // not one of Beast's verbs
      {"DELETE /cart/1 HTTP/1.1\r\nHost: a\r\n\r\n", true},
      // Values: no space, spaces and tabs around and inside, empty, blank, high bytes.
      {with("X-A:v\r\n"), true},
      {with("X-A: \t v \t w \t \r\n"), true},
      {with("X-A:\r\n"), true},
      {with("X-A: \t  \r\n"), true},
      {with("X-A: caf\xc3\xa9 \x80\xff\r\n"), true},
      {with("X-A: " + std::string(10000, 'v') + "\r\n"), true},
      // Repeated Host: the connection refuses it, not the parser.
      {with("Host: a\r\nHost: b\r\nhost: c\r\n"), true},
      {with("X-Unknown-Field: 1\r\nx-unknown-field: 2\r\n"), true},
      // Connection tokens change Beast's keep-alive and upgrade answers.
      {with("Connection: close\r\n"), true},
      {with("Connection: Keep-Alive\r\n"), true},
      {with("Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"), true},
      {with("Connection: ,, close ,\t,\r\n"), true},
      {with("Proxy-Connection: close\r\n"), true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", true},
      {with("Connection: keep alive\r\n"), false},  // Beast refuses a list without its comma
      {with("Connection: caf\xc3\xa9\r\n"), false},
      {with("Connection: a;b\r\n"), false},
      // A body, or the possibility of one: Beast's framing rules.
      {with("Content-Length: 0\r\n"), false},
      {with("content-length: 5\r\n"), false},
      {with("Transfer-Encoding: chunked\r\n"), false},
      {with("Transfer-Encoding: gzip\r\n"), false},
      // Line endings.
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", false},
      {with("X-A: a\rb\r\n"), false},
      {with("X-A: a\nb\r\n"), false},
      {with("X-A: a\n"), false},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", false},
      {with("X-A: a\r\n b\r\n"), false},  // folded
      {with("X-A: a\r\n\tb\r\n"), false},
      {"\r\nGET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\nX-A: a\r\n\r\n", false},  // a second head after the first
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      {"GET / HTTP/1.1\r\n", false},
      {"", false},
      // Bytes Beast does not take in values, names, methods and targets.
      {with("X-A: a" + std::string(1, '\0') + "b\r\n"), false},
      {with("X-A: a\x7f\r\n"), false},
      {with("X-A: a\x01\r\n"), false},
      {with("X\x80: a\r\n"), false},
      {with("X@A: a\r\n"), false},
      {with("Host : a\r\n"), false},
      {with("Host\t: a\r\n"), false},
      {with(": a\r\n"), false},
      {with(" Host: a\r\n"), false},
      {with("Host a\r\n"), false},
      {"G@T / HTTP/1.1\r\n\r\n", false},
      {" GET / HTTP/1.1\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\n\r\n", false},
      {"GET /a b HTTP/1.1\r\n\r\n", false},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},  // Beast takes it; left to Beast
      {"GET HTTP/1.1\r\n\r\n", false},
      // Versions.
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET / HTTP/1.10\r\n\r\n", false},
      {"GET / HTTP/0.9\r\n\r\n", false},
      {"GET / http/1.1\r\n\r\n", false},
      {"GET / HTTP/1.\r\n\r\n", false},
      {"GET / HTTP/11\r\n\r\n", false},
      {"GET /\r\n\r\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkHead(c.head), c.taken) << testing::PrintToString(c.head);
}

// Everything the proxy reads from an answer's parser after the head.
struct AnswerReading {
  unsigned status = 0;
  std::string reason;
  unsigned version = 0;
  Account account;

  bool operator==(const AnswerReading&) const = default;
};

AnswerReading readingOf(const ResponseParser& p) {
  const ResponseHeader& h = p.Head();
  return AnswerReading{h.result_int(), std::string(h.reason()), h.version(), accountOf(p)};
}

// Checks one answer head both ways, as the proxy sets its parser up (`head` for the answer to a
// HEAD request); whether the plain reader took it.
bool checkAnswer(const std::string& text, bool head = false) {
  const auto setUp = [head](ResponseParser& p) {
    p.header_limit(1u << 20);
    p.body_limit(boost::none);
    p.skip(head);
  };
  ResponseParser beast;
  setUp(beast);
  std::optional<AnswerReading> want;
  boost::system::error_code ec;
  const std::size_t used = beast.put(boost::asio::buffer(text), ec);
  if (!ec && beast.is_header_done() && used == text.size())
    want = readingOf(beast);

  ResponseParser plain;
  setUp(plain);
  const bool taken = plain.TakePlainHead(text);
  if (taken) {
    expectAsBeastRead(readingOf(plain), want, text);
  } else {
    EXPECT_FALSE(plain.got_some());
  }
  return taken;
}

TEST(PlainHead, AnswerHeadsReadAsBeastReadsThem) {
  struct Case {
    std::string head;
    bool taken;
    bool toHead = false;
  };
  const std::string nginx =
      "HTTP/1.1 200 OK\r\n"
      "Server: nginx/1.22.1\r\n"
      "Date: Mon, 21 Dec 2026 14:00:00 GMT\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 512\r\n"
      "Last-Modified: Mon, 21 Dec 2026 13:00:00 GMT\r\n"
      "Connection: keep-alive\r\n"
      "ETag: \"6586f5a0-200\"\r\n"
      "Accept-Ranges: bytes\r\n\r\n";
  const auto with = [](const std::string& fields) {
    return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
  };
  const Case cases[] = {
      {nginx, true},
      {with("Content-Length: 0\r\n"), true},                      // complete with its head
      {with("Content-Length: 18446744073709551615\r\n"), false},  // 20 digits: Beast's
      {with("Content-Length: 1234567890123456789\r\n"), true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", true},
      {with("Content-Length: 3\r\nConnection: close\r\n"), true},
      {with("Content-Length: 3\r\nConnection: upgrade\r\n"), true},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", true},
      {"HTTP/1.1 302 \r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 503 Service \t Unavailable \r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 200 caf\xc3\xa9\r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 999 Whatever\r\nContent-Length: 1\r\n\r\n", true},
      {with("content-length:  7 \t\r\nX-A: \t v \r\n"), true},
      // Answers without a body, framings of Beast's own, lengths it judges.
      {nginx, false, true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n", false},
      {with(""), false},  // to the end of the connection
      {with("Transfer-Encoding: chunked\r\n"), false},
      {with("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), false},
      {with("Content-Length: 3\r\nContent-Length: 3\r\n"), false},
      {with("Content-Length: 3, 3\r\n"), false},
      {with("Content-Length: 3\r\nContent-Length: 4\r\n"), false},
      {with("Content-Length: +3\r\n"), false},
      {with("Content-Length: 3a\r\n"), false},
      {with("Content-Length: \r\n"), false},
      // Status lines.
      {"HTTP/1.1 200\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1  200 OK\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1 20 OK\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1 200 O\x7fK\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\n", false},
      {"http/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", false},
      // Fields as in requests.
      {with("Content-Length: 1\r\nX-A: a\r\n b\r\n"), false},
      {with("Content-Length: 1\r\nX@A: a\r\n"), false},
      {with("Content-Length: 1\r\nConnection: a b\r\n"), false},
      {with("Content-Length: 1\r\nX-A: a\x01\r\n"), false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkAnswer(c.head, c.toHead), c.taken) << testing::PrintToString(c.head);
  }
}

TEST(PlainHead, EveryByteInEveryPlaceAsBeast) {
  // Each byte alone in a method, a target, a field name and a field value, at the start, in the
  // middle and at the end of a value (and past the 16 bytes a vector compare looks at).
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Appended step by step: g++ 12 sees a false overflow in a chain of operator+ on one byte.
    const auto around = [c](std::string_view before, std::string_view after) {
      std::string head(before);
      head += c;
      head += after;
      return head;
    };
    checkHead(around("G", "T / HTTP/1.1\r\n\r\n"));
    checkHead(around("GET /", "x HTTP/1.1\r\n\r\n"));
    checkHead(around("GET / HTTP/1.1\r\nX", "Y: v\r\n\r\n"));
    checkHead(around("GET / HTTP/1.1\r\nX: ", "v\r\n\r\n"));
    checkHead(around("GET / HTTP/1.1\r\nX: v", "\r\n\r\n"));
    checkHead(around("GET / HTTP/1.1\r\nX: " + std::string(21, 'v'), "w\r\n\r\n"));
    checkHead(around("GET / HTTP/1.1\r\nConnection: close", "\r\n\r\n"));
    // And in an answer's status line, a length, a name and a value.
    checkAnswer(around("HTTP/1.1 2", "0 OK\r\nContent-Length: 1\r\n\r\n"));
    checkAnswer(around("HTTP/1.1 200 O", "K\r\nContent-Length: 1\r\n\r\n"));
    checkAnswer(around("HTTP/1.1 200 OK\r\nContent-Length: 1", "\r\n\r\n"));
    checkAnswer(around("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX", "Y: v\r\n\r\n"));
    checkAnswer(around("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: ", "v\r\n\r\n"));
  }
}

// Heads built from the pieces above: every piece well formed, or now and then (in half of the
// heads) one of the faulty or unusual kind.
class HeadMaker {
 public:
  explicit HeadMaker(unsigned seed) : rng_(seed) {}

  std::string Make() {
    faulty_ = rng_() % 2 == 0;
    std::string h;
    h += pick({"GET", "GET", "HEAD", "POST", "BREW", "get"}, {"G@T", ""});
    h += pick({" "}, {"  ", "\t"});
    h += pick({"/", "/a?b=c&d", "*", "http://x/y", "x:443", "/%zz"}, {"/caf\xc3\xa9", "", "/a b"});
    h += pick({" "}, {"  ", "\t"});
    h += pick({"HTTP/1.1", "HTTP/1.1", "HTTP/1.0"}, {"HTTP/2.0", "HTTP/1.10", "http/1.1"});
    h += eol();
    const int fields = static_cast<int>(rng_() % 15);
    for (int i = 0; i < fields; ++i) {
      h += pick({"Host",
                 "host",
                 "Connection",
                 "Proxy-Connection",
                 "Upgrade",
                 "Cookie",
                 "Accept",
                 "X-A",
                 "X-Longer-Unknown-Name"},
                {"Content-Length", "Transfer-Encoding", "X A", "", "X\x80", "Ho\x7fst"});
      h += pick({":", ": ", ": ", ": ", ":\t", ": \t "}, {" :", "\t:"});
      h += value();
      h += pick({"", "", "", " ", "\t ", "  "}, {});
      h += eol();
    }
    h += eol();
    // The connection gives the parser everything up to the first empty line.
    const auto end = h.find("\r\n\r\n");
    if (end != std::string::npos && rng_() % 4 != 0)
      h.resize(end + 4);
    return h;
  }

 private:
  // One of `good`, or in a faulty head now and then one of `odd`.
  const char* pick(std::initializer_list<const char*> good,
                   std::initializer_list<const char*> odd) {
    if (faulty_ && odd.size() > 0 && rng_() % 16 == 0)
      return odd.begin()[rng_() % odd.size()];
    return good.begin()[rng_() % good.size()];
  }
  std::string eol() { return pick({"\r\n"}, {"\n", "\r", "\r\n "}); }
  std::string value() {
    if (rng_() % 3 == 0)
      return pick({"close", "keep-alive", "Upgrade", "close, upgrade", ",,keep-alive ,", "x"},
                  {"a b", "chunked", "0", "5", "close;"});
    static const std::string common =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,;=/-._~\"()\t\x80\xff";
    static const std::string odd = std::string("\x7f\r\n\x01") + '\0';
    const std::size_t length = rng_() % 48;
    std::string v;
    for (std::size_t i = 0; i < length; ++i)
      v += faulty_ && rng_() % 64 == 0 ? odd[rng_() % odd.size()] : common[rng_() % common.size()];
    return v;
  }

  std::mt19937 rng_;
  bool faulty_ = false;
};

TEST(PlainHead, GeneratedHeadsReadAsBeastReadsThem) {
  HeadMaker maker(19);
  int taken = 0;
  int left = 0;
  for (int i = 0; i < 20000; ++i) {
    if (checkHead(maker.Make()))
      ++taken;
    else
      ++left;
    if (HasFailure())
      break;
  }
  // Both ways were exercised: the comparison is not vacuous.
  EXPECT_GT(taken, 1000);
  EXPECT_GT(left, 1000);
}

}  // namespace
}  // namespace tessary::http

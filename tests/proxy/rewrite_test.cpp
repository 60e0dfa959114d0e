/*
 * Checks how a client's HTTP request is rewritten into the request head sent to a target server.
 * The small functions for targets, paths, queries, scheme and client address are checked on their
 * own first; the tests after them run BuildRequest on whole requests, where those results meet.
 * makeRequest builds the parsed header and build calls BuildRequest with fixed connection details,
 * so a case states little more than fields, path and query. Incoming points at the header instead
 * of owning it, so each test keeps the header in a local variable until the call is over. The
 * tests share no state and can run in any order.
 */
#include "proxy/rewrite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

namespace bhttp = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// The scheme comes back in lower case, and a missing port becomes the scheme's own: 443 for https,
// 80 for http. Path and query are split at the question mark and stay escaped, so "/p%2Fq" isn't
// decoded to "/p/q".
TEST(ParseTarget, Forms) {
  struct Case {
    const char* text;
    const char* scheme;
    // The authority as written, with its port and brackets, as a Host field needs it:
    // "[::1]:9000".
    const char* host;
    // The bare name or address without port or brackets, "::1" for the same row.
    const char* dialHost;
    // Zero when the text has no host part, as in the last two rows.
    unsigned port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"http://shop:8080", "http", "shop:8080", "shop", 8080, "", ""},
      {"HTTPS://shop.example/base/?lang=en",
       "https",
       "shop.example",
       "shop.example",
       443,
       "/base/",
       "lang=en"},
      {"http://[::1]:9000/p%2Fq", "http", "[::1]:9000", "::1", 9000, "/p%2Fq", ""},
      {"http://127.0.0.1", "http", "127.0.0.1", "127.0.0.1", 80, "", ""},
      // A host and port without a scheme: the host name is taken for a scheme.
      {"localhost:8080", "localhost", "", "", 0, "8080", ""},
      {"/relative", "", "", "", 0, "/relative", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.text);
    // This has to be an ASSERT, because the checks below dereference t and that needs a value.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->scheme, c.scheme) << c.text;
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->dialHost, c.dialHost) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->escapedPath, c.path) << c.text;
    EXPECT_EQ(t->rawQuery, c.query) << c.text;
  }
}

TEST(ParseTarget, RejectsTextsThatAreNotURLs) {
  // The rows in order: a percent sign without two hex digits, a control byte in the host, a port
  // with a letter in it, an unclosed bracket, and a port above 65535. In the second text the
  // letter o isn't a hex digit, so the escape ends after 01.
  for (const char* text : {"http://shop/%zz",
                           "http://sh\x01op/",
                           "http://shop:80x/",
                           "http://[::1/",
                           "http://shop:99999/"}) {
    auto t = ParseTarget(text);
    ASSERT_FALSE(t.has_value()) << text;
    // The message has to open the quoted input after the word parse, so that a bad setting can be
    // recognised from the error alone.
    EXPECT_THAT(t.error().Message(), HasSubstr("parse \"")) << text;
  }
}

// When both sides bring a slash one is dropped, and when neither does one is added. Two empty
// paths still give "/", since a request line can't have an empty path.
TEST(JoinPaths, ExactlyOneSlash) {
  struct Case {
    const char* target;
    const char* request;
    const char* want;
  };
  const Case cases[] = {
      {"/base/", "/a/b", "/base/a/b"},
      {"/base", "/a/b", "/base/a/b"},
      {"", "/", "/"},
      {"", "", "/"},
      {"/base", "a", "/base/a"},
      {"/base/", "a", "/base/a"},
      {"/base/", "/", "/base/"},
      // Escaped forms are joined as escaped forms.
      {"/b%2Fse/", "/a%2Fb", "/b%2Fse/a%2Fb"},
      {"", "/caf%C3%A9", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPaths(c.target, c.request), c.want) << c.target << " + " << c.request;
  }
}

// A valid escape is kept exactly as it came, even "%41", which could be written as a plain A. A
// percent sign that starts no valid escape is itself escaped, so "/%zz" becomes "/%25zz". Bytes
// outside ASCII are encoded one by one: the two bytes c3 a9 give "%C3%A9".
TEST(NormalizeEscapedPath, KeepsValidEscapesAndEncodesUnsafeBytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/a%2Fb", "/a%2Fb"},
      {"/a%41", "/a%41"},
      {"/a b", "/a%20b"},
      {"/q\"<>", "/q%22%3C%3E"},
      {"/100%", "/100%25"},
      {"/%zz", "/%25zz"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a:b@c;d=e,f+g!$&'()*[]~", "/a:b@c;d=e,f+g!$&'()*[]~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeEscapedPath(c.in), c.want) << c.in;
  }
}

// The target's query comes first, and the ampersand is written only when both sides are non-empty,
// so no stray separator appears at either end.
TEST(JoinQueries, Table) {
  EXPECT_EQ(JoinQueries("lang=en", "x=1"), "lang=en&x=1");
  EXPECT_EQ(JoinQueries("", "x=1"), "x=1");
  EXPECT_EQ(JoinQueries("lang=en", ""), "lang=en");
  EXPECT_EQ(JoinQueries("", ""), "");
}

// A TLS connection outranks whatever the client claims. Without TLS the forwarded value is
// returned whole, so the list "https, http" isn't cut down to its first entry.
TEST(Scheme, TLSThenForwardedProtoThenHTTP) {
  EXPECT_EQ(scheme(true, "http"), "https");
  EXPECT_EQ(scheme(false, "https"), "https");
  EXPECT_EQ(scheme(false, "https, http"), "https, http");
  EXPECT_EQ(scheme(false, ""), "http");
}

// Brackets are removed together with the port. Text that doesn't split into host and port comes
// back unchanged, which is why the bare "::1" isn't cut at one of its colons.
TEST(RemoteHost, SplitsThePort) {
  EXPECT_EQ(RemoteHost("192.0.2.7:5555"), "192.0.2.7");
  EXPECT_EQ(RemoteHost("[::1]:5555"), "::1");
  EXPECT_EQ(RemoteHost("::1"), "::1");
  EXPECT_EQ(RemoteHost("192.0.2.7"), "192.0.2.7");
}

// A request as the server's parser gives it: the fields in the order received.
http::RequestHeader makeRequest(bhttp::verb method,
                                std::string target,
                                std::initializer_list<std::pair<const char*, const char*>> fs) {
  http::RequestHeader h;
  h.method(method);
  h.target(target);
  // Beast writes the version as major times ten plus minor, so 11 means HTTP/1.1.
  h.version(11);
  for (const auto& [n, v] : fs) {
    // Appending keeps repeated names as separate fields, which the cases with two X-Forwarded-For
    // or Cookie fields depend on. Passing n as well preserves its spelling, such as
    // "x-forwarded-for".
    h.append(bhttp::string_to_field(n), n, v);
  }
  return h;
}

Outgoing build(const Target& t,
               const http::RequestHeader& h,
               std::string_view path,
               std::string_view query,
               bool hasBody = false,
               HostHeader host = HostHeader::Client) {
  // The peer address is fixed and TLS is off, so heads made through this helper end their
  // X-Forwarded-For list with 192.0.2.7.
  Incoming in{&h, path, query, "192.0.2.7:41000", false, hasBody};
  auto out = BuildRequest(t, in, host);
  // A failure is recorded without stopping the test, and the caller then gets an empty Outgoing.
  // Tests that expect an error call BuildRequest directly.
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or(Outgoing{});
}

// The client's X-Forwarded-Host is replaced by its real Host, while its X-Forwarded-Proto is
// accepted because the connection has no TLS. The two X-Forwarded-For fields differ in case but
// are merged in order, with the peer's address added last.
TEST(BuildRequest, ForwardingHeaders) {
  auto t = ParseTarget("http://shop:8080").value();
  auto h = makeRequest(bhttp::verb::get,
                       "/cart?action=show",
                       {{"Host", "front.example"},
                        {"X-Forwarded-Host", "spoofed.example"},
                        {"X-Forwarded-Proto", "https"},
                        {"X-Forwarded-For", "10.0.0.1"},
                        {"x-forwarded-for", "10.0.0.2"},
                        {"Accept", "text/html"}});
  auto out = build(t, h, "/cart", "action=show");
  EXPECT_THAT(out.head,
              ::testing::StartsWith("GET /cart?action=show HTTP/1.1\r\nHost: front.example\r\n"));
  EXPECT_THAT(out.head, HasSubstr("\r\nX-Forwarded-Host: front.example\r\n"));
  EXPECT_THAT(out.head, Not(HasSubstr("spoofed")));
  EXPECT_THAT(out.head, HasSubstr("\r\nX-Forwarded-Proto: https\r\n"));
  EXPECT_THAT(out.head, HasSubstr("\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 192.0.2.7\r\n"));
  EXPECT_THAT(out.head, HasSubstr("\r\nAccept: text/html\r\n"));
  // The client sent no User-Agent, and none may be made up on its behalf.
  EXPECT_THAT(out.head, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(out.head, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_TRUE(out.idempotent);
}

// The mode changes only the Host field: X-Forwarded-Host carries the client's own Host in both
// modes. Without a client Host the target's is used upstream, and X-Forwarded-Host is still sent,
// but empty.
TEST(BuildRequest, HostIsTheClientsUnlessTheTargetsIsAsked) {
  auto t = ParseTarget("http://shop:8080").value();
  struct Case {
    const char* name;
    // The array behind each list lives as long as the cases array it was written in. A Case copied
    // out and kept longer would be left with a dangling list.
    std::initializer_list<std::pair<const char*, const char*>> fields;
    HostHeader mode;
    const char* host;
    const char* forwardedHost;
  };
  const Case cases[] = {
      {"client's host kept",
       {{"Host", "Front.Example:8443"}},
       HostHeader::Client,
       "Front.Example:8443",
       "Front.Example:8443"},
      {"target's host asked for",
       {{"Host", "front.example"}},
       HostHeader::Target,
       "shop:8080",
       "front.example"},
      {"no client host (HTTP/1.0)", {}, HostHeader::Client, "shop:8080", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = makeRequest(bhttp::verb::get, "/", c.fields);
    auto out = build(t, h, "/", "", false, c.mode);
    EXPECT_THAT(out.head,
                ::testing::StartsWith(std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n"));
    EXPECT_THAT(out.head,
                HasSubstr(std::string("\r\nX-Forwarded-Host: ") + c.forwardedHost + "\r\n"));
    // Exactly one Host field goes upstream.
    EXPECT_EQ(out.head.find("\nHost: ", out.head.find("\nHost: ") + 1), std::string::npos);
  }
}

// "/base/" and "/a%2Fb" meet in a single slash, the escaped slash survives, and the target's
// "lang=en" goes before the client's "x=1".
TEST(BuildRequest, PathAndQueryJoinedWithTarget) {
  auto t = ParseTarget("http://shop/base/?lang=en").value();
  auto h = makeRequest(bhttp::verb::get, "/a%2Fb?x=1", {{"Host", "f"}});
  auto out = build(t, h, "/a%2Fb", "x=1");
  EXPECT_THAT(out.head, ::testing::StartsWith("GET /base/a%2Fb?lang=en&x=1 HTTP/1.1\r\n"));
}

// X-Secret goes because Connection names it; the other dropped fields go by their own names.
// Upgrade isn't restored here since Connection doesn't list it, and a Te without "trailers"
// disappears entirely.
TEST(BuildRequest, HopByHopFieldsDropped) {
  auto t = ParseTarget("http://shop").value();
  auto h = makeRequest(bhttp::verb::get,
                       "/",
                       {{"Host", "f"},
                        {"Connection", "keep-alive, X-Secret"},
                        {"X-Secret", "drop me"},
                        {"Keep-Alive", "timeout=5"},
                        {"Proxy-Connection", "keep-alive"},
                        {"Proxy-Authorization", "Basic Zm9vOmJhcg=="},
                        {"Te", "gzip"},
                        {"Trailer", "X-T"},
                        {"Upgrade", "websocket"},
                        {"X-Kept", "yes"}});
  auto out = build(t, h, "/", "");
  // "Proxy-" covers both proxy fields. The colon in "Te:" limits that check to a field name.
  for (const char* gone : {"Connection",
                           "X-Secret",
                           "Keep-Alive",
                           "Proxy-",
                           "Te:",
                           "Trailer",
                           "Upgrade",
                           "Transfer-Encoding"}) {
    EXPECT_THAT(out.head, Not(HasSubstr(gone))) << gone;
  }
  EXPECT_THAT(out.head, HasSubstr("X-Kept: yes"));
  EXPECT_TRUE(out.upgrade.empty());
}

// Of the Te list only "trailers" is passed on, so "deflate" is lost. Connection and Upgrade are
// written anew as a pair, and the protocol is also reported in out.upgrade.
TEST(BuildRequest, TeTrailersAndUpgradeRestored) {
  auto t = ParseTarget("http://shop").value();
  auto h = makeRequest(bhttp::verb::get,
                       "/ws",
                       {{"Host", "f"},
                        {"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Te", "trailers, deflate"}});
  auto out = build(t, h, "/ws", "");
  EXPECT_THAT(out.head, HasSubstr("\r\nTe: trailers\r\n"));
  EXPECT_THAT(out.head, HasSubstr("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"));
  EXPECT_EQ(out.upgrade, "websocket");
}

// The byte 7f isn't printable, so the whole request is refused instead of being sent on without
// the upgrade. The message shows the byte as a visible escape, hence the doubled backslash in the
// expected text.
TEST(BuildRequest, InvalidUpgradeProtocol) {
  auto t = ParseTarget("http://shop").value();
  auto h = makeRequest(bhttp::verb::get,
                       "/ws",
                       {{"Host", "f"}, {"Connection", "upgrade"}, {"Upgrade", "web\x7fsock"}});
  Incoming in{&h, "/ws", "", "192.0.2.7:1", false, false};
  auto out = BuildRequest(t, in);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "client tried to switch to invalid protocol \"web\\x7fsock\"");
}

TEST(BuildRequest, BodyFraming) {
  auto t = ParseTarget("http://shop").value();
  {
    // A body of unknown length goes up chunked. A POST isn't marked idempotent.
    auto h =
        makeRequest(bhttp::verb::post, "/login", {{"Host", "f"}, {"Transfer-Encoding", "chunked"}});
    auto out = build(t, h, "/login", "", true);
    EXPECT_TRUE(out.chunked);
    EXPECT_THAT(out.head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_FALSE(out.idempotent);
  }
  {
    auto h = makeRequest(bhttp::verb::put, "/x", {{"Host", "f"}, {"Content-Length", "42"}});
    auto out = build(t, h, "/x", "", true);
    EXPECT_FALSE(out.chunked);
    EXPECT_EQ(out.contentLength, 42u);
    EXPECT_THAT(out.head, HasSubstr("\r\nContent-Length: 42\r\n"));
  }
  {
    // A list of equal lengths is the one length the server's parser settled on.
    auto h = makeRequest(bhttp::verb::post, "/x", {{"Host", "f"}, {"Content-Length", "4, 4"}});
    auto out = build(t, h, "/x", "", true);
    EXPECT_EQ(out.contentLength, 4u);
    EXPECT_THAT(out.head, HasSubstr("\r\nContent-Length: 4\r\n"));
    EXPECT_THAT(out.head, Not(HasSubstr("4, 4")));
  }
  {
    // An explicit zero length is still passed on although there is no body to send.
    auto h = makeRequest(bhttp::verb::post, "/x", {{"Host", "f"}, {"Content-Length", "0"}});
    auto out = build(t, h, "/x", "", false);
    EXPECT_THAT(out.head, HasSubstr("\r\nContent-Length: 0\r\n"));
    EXPECT_FALSE(out.hasBody);
  }
}

// Whole heads, byte for byte: which fields go up, in which order and spelling, and what is
// added after them.
TEST(BuildRequest, WholeHeads) {
  struct Case {
    const char* name;
    const char* target;
    bhttp::verb method;
    // Names are matched without regard to case, but fields that are passed on keep the client's
    // spelling.
    std::initializer_list<std::pair<const char*, const char*>> fields;
    const char* path;
    const char* query;
    bool tls;
    bool hasBody;
    HostHeader host;
    // Host comes first, then the kept fields in the order received, then Te or the upgrade pair,
    // the X-Forwarded fields and lastly the body framing.
    const char* want;
    // True for both GETs and for the DELETE with a key and no body; false for the POST and for the
    // PUT, which has a key but also a body.
    bool idempotent;
  };
  // In the first case "X-DROP" goes because Connection names "X-Drop", and the first of two
  // X-Forwarded-Proto values wins. In the upgrade case TLS makes the forwarded proto https. In the
  // chunked POST the declared length of 10 is dropped in favour of chunked framing, and "gzip,
  // chunked" is sent on as plain "chunked".
  const Case cases[] = {
      {"a browser's GET",
       "http://shop:8080",
       bhttp::verb::get,
       {{"Host", "Front.Example"},
        {"user-agent", "Mozilla/5.0"},
        {"Accept", "text/html"},
        {"Cookie", "a=1"},
        {"x-forwarded-for", "10.0.0.1"},
        {"Connection", "keep-alive, X-Drop"},
        {"X-DROP", "secret"},
        {"Accept", "*/*"},
        {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"},
        {"x-forwarded-proto", "https"},
        {"X-Forwarded-Proto", "http"},
        {"Te", "Trailers"},
        {"Cookie", "b=2"}},
       "/fr/3-vetements",
       "page=2",
       false,
       false,
       HostHeader::Client,
       "GET /fr/3-vetements?page=2 HTTP/1.1\r\n"
       "Host: Front.Example\r\n"
       "user-agent: Mozilla/5.0\r\n"
       "Accept: text/html\r\n"
       "Cookie: a=1\r\n"
       "Accept: */*\r\n"
       "Cookie: b=2\r\n"
       "Te: trailers\r\n"
       "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7\r\n"
       "X-Forwarded-Host: Front.Example\r\n"
       "X-Forwarded-Proto: https\r\n"
       "\r\n",
       true},
      {"an upgrade over TLS to the target's host",
       "http://shop:8080/base?lang=en",
       bhttp::verb::get,
       {{"Host", "front.example"},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "k"}},
       "/ws",
       "",
       true,
       false,
       HostHeader::Target,
       "GET /base/ws?lang=en HTTP/1.1\r\n"
       "Host: shop:8080\r\n"
       "Sec-WebSocket-Key: k\r\n"
       "Connection: Upgrade\r\n"
       "Upgrade: websocket\r\n"
       "X-Forwarded-For: 192.0.2.7\r\n"
       "X-Forwarded-Host: front.example\r\n"
       "X-Forwarded-Proto: https\r\n"
       "\r\n",
       true},
      {"a chunked POST that also declares a length",
       "http://shop",
       bhttp::verb::post,
       {{"Host", "f"},
        {"Content-Length", "10"},
        {"Transfer-Encoding", "gzip, chunked"},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       "/login",
       "back=my-account",
       false,
       true,
       HostHeader::Client,
       "POST /login?back=my-account HTTP/1.1\r\n"
       "Host: f\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "X-Forwarded-For: 192.0.2.7\r\n"
       "X-Forwarded-Host: f\r\n"
       "X-Forwarded-Proto: http\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n",
       false},
      {"a DELETE with an idempotency key and an empty body, no Host",
       "http://shop/",
       bhttp::verb::delete_,
       {{"x-idempotency-key", "7"}, {"Content-Length", "0"}},
       "/cart/1",
       "",
       false,
       false,
       HostHeader::Client,
       "DELETE /cart/1 HTTP/1.1\r\n"
       "Host: shop\r\n"
       "x-idempotency-key: 7\r\n"
       "X-Forwarded-For: 192.0.2.7\r\n"
       "X-Forwarded-Host: \r\n"
       "X-Forwarded-Proto: http\r\n"
       "Content-Length: 0\r\n"
       "\r\n",
       true},
      {"a PUT with a body of listed lengths",
       "http://shop",
       bhttp::verb::put,
       {{"Host", "f"}, {"Content-Length", "4, 4"}, {"Idempotency-Key", "1"}},
       "/a b",
       "",
       false,
       true,
       HostHeader::Client,
       "PUT /a%20b HTTP/1.1\r\n"
       "Host: f\r\n"
       "Idempotency-Key: 1\r\n"
       "X-Forwarded-For: 192.0.2.7\r\n"
       "X-Forwarded-Host: f\r\n"
       "X-Forwarded-Proto: http\r\n"
       "Content-Length: 4\r\n"
       "\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseTarget(c.target).value();
    // The header's own target is always "/", so the expected request lines also show that path and
    // query are taken from Incoming.
    auto h = makeRequest(c.method, "/", c.fields);
    Incoming in{&h, c.path, c.query, "192.0.2.7:41000", c.tls, c.hasBody};
    auto out = BuildRequest(t, in, c.host);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->head, c.want);
    EXPECT_EQ(out->idempotent, c.idempotent);
  }
}

// The request line joins the target's path and the request's as JoinPaths does with the
// request's path normalised, and the queries as JoinQueries does.
TEST(BuildRequest, RequestLineJoinsAsThePathFunctions) {
  // All combinations are run, 4 by 6 by 4 or 96 requests, including empty paths, a double slash, a
  // path without a leading slash and a broken escape.
  const char* targetPaths[] = {"", "/", "/base", "/base/"};
  const char* requestPaths[] = {"", "/", "//", "/a b", "x%2f", "/%zz%41/~[]"};
  const char* queries[][2] = {{"", ""}, {"lang=en", ""}, {"", "x=1"}, {"lang=en", "x=1"}};
  for (const char* tp : targetPaths) {
    for (const char* rp : requestPaths) {
      for (const auto& q : queries) {
        // The path and query are set directly on a parsed target, which puts each pair into the
        // request without relying on how ParseTarget splits a URL.
        Target t = ParseTarget("http://shop").value();
        t.escapedPath = tp;
        t.rawQuery = q[0];
        auto h = makeRequest(bhttp::verb::get, "/", {{"Host", "f"}});
        Incoming in{&h, rp, q[1], "192.0.2.7:1", false, false};
        auto out = BuildRequest(t, in);
        ASSERT_TRUE(out.has_value());
        std::string query = JoinQueries(q[0], q[1]);
        // For "/base" and "/a b" with both queries this gives "GET /base/a%20b?lang=en&x=1
        // HTTP/1.1". The question mark appears only when the joined query isn't empty.
        std::string want = "GET " + JoinPaths(tp, NormalizeEscapedPath(rp)) +
                           (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
        // Only the first line, with its line end, is compared; WholeHeads covers the fields.
        EXPECT_EQ(out->head.substr(0, out->head.find('\n') + 1), want)
            << tp << " + " << rp << " ? " << q[0] << " & " << q[1];
      }
    }
  }
}

// Blanks around an entry are ignored, but every entry must be a plain decimal number and all must
// agree. "4, 5" is therefore refused, as is "4," for its empty last entry. The row of twenty nines
// is above the largest 64-bit value, 18446744073709551615, and must give no length instead of a
// wrapped one.
TEST(DeclaredLength, OneLengthOrAListOfEqualOnes) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"4, 4", 4},
      {"4,4,4", 4},
      {" 7 ,7", 7},
      {"0", 0},
      {"4, 5", std::nullopt},
      {"", std::nullopt},
      {"4,", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeclaredLength(c.value), c.want) << c.value;
  }
}

}  // namespace
}  // namespace tessary::proxy

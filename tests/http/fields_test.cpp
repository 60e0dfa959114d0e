// The response fields behave as Beast's basic_fields do for every operation handlers use: the
// same fields come out in the same order, and lookups agree. Beast's type is the reference.

#include "http/fields.hpp"

#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "http/message_parser.hpp"

namespace tessary::http {
namespace {

namespace bhttp = boost::beast::http;

std::vector<std::pair<std::string, std::string>> listOf(const Fields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto field : f)
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::vector<std::pair<std::string, std::string>> listOf(const bhttp::fields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : f)
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

TEST(Fields, EveryOperationAgreesWithBeast) {
  // Known names in several spellings, and unknown ones that differ only in case.
  const std::vector<std::string> names = {"Content-Type",
                                          "content-type",
                                          "Set-Cookie",
                                          "SET-COOKIE",
                                          "Cache-Control",
                                          "X-Request-Id",
                                          "x-request-id",
                                          "X-Other"};
  const std::vector<bhttp::field> known = {
      bhttp::field::content_type, bhttp::field::set_cookie, bhttp::field::vary};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Fields ours;
    bhttp::fields beast;
    for (int op = 0; op < 30; ++op) {
      const std::string& name = names[rng() % names.size()];
      const bhttp::field id = known[rng() % known.size()];
      const std::string value = "v" + std::to_string(op);
      // The same operation on both.
      const auto both = [&](const auto& op) {
        op(ours);
        op(beast);
      };
      switch (rng() % 7) {
        case 0:
          both([&](auto& f) { f.insert(name, value); });
          break;
        case 1:
          both([&](auto& f) { f.insert(id, value); });
          break;
        case 2:
          both([&](auto& f) { f.set(name, value); });
          break;
        case 3:
          both([&](auto& f) { f.set(id, value); });
          break;
        case 4:
          EXPECT_EQ(ours.erase(name), beast.erase(name)) << name;
          break;
        case 5:
          EXPECT_EQ(ours.erase(id), beast.erase(id));
          break;
        default:
          both([&](auto& f) { f.insert(bhttp::string_to_field(name), name, value); });
      }
      ASSERT_EQ(listOf(ours), listOf(beast)) << "round " << round << ", op " << op;
      for (const std::string& n : names) {
        EXPECT_EQ(ours.count(n), beast.count(n)) << n;
        EXPECT_EQ(ours[n], std::string_view(beast[n])) << n;
        EXPECT_EQ(ours.find(n) == ours.end(), beast.find(n) == beast.end()) << n;
      }
      for (const bhttp::field k : known) {
        EXPECT_EQ(ours.count(k), beast.count(k));
        EXPECT_EQ(ours[k], std::string_view(beast[k]));
      }
    }
  }
}

TEST(Fields, InsertAllPlacesFieldsAsInsertingEachDoes) {
  // Repeated names apart and together, in the target already or not, known and unknown; in the
  // later rounds heads of hundreds of fields over many names, in any case.
  std::vector<std::string> names = {
      "Set-Cookie", "set-cookie", "X-Request-Id", "x-request-id", "Vary", "X-Other", "Connection"};
  const std::size_t fewNames = names.size();
  for (int i = 0; i < 60; ++i) {
    names.push_back("X-Field-" + std::to_string(i));
    names.push_back("x-FIELD-" + std::to_string(i));
  }
  names.insert(names.end(), {"ETag", "etag", "Link", "Cache-Control"});
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const bool many = round >= 300;
    const std::size_t pick = many ? names.size() : fewNames;
    ResponseHeader to;
    to.reason("Fine");
    for (std::uint32_t i = 0, n = rng() % (many ? 40 : 4); i < n; ++i)
      to.insert(names[rng() % pick], "ours" + std::to_string(i));
    ResponseHeader from;
    from.start(200, "OK", 11);
    for (std::uint32_t i = 0, n = rng() % (many ? 600 : 8); i < n; ++i) {
      const std::string& name = names[rng() % pick];
      from.append(bhttp::string_to_field(name), name, "theirs" + std::to_string(i));
    }
    const auto keep = [](const Fields::Field& f) {
      return f.name() != bhttp::field::connection && f.value() != "theirs3";
    };
    ResponseHeader expected = to;
    for (const auto f : from) {
      if (keep(f))
        expected.insert(f.name(), f.name_string(), f.value());
    }
    to.insertAll(from, keep);
    ASSERT_EQ(listOf(to), listOf(expected)) << "round " << round;
    EXPECT_EQ(to.reason(), "Fine");
    // Later changes see the adopted fields as their own.
    to.set("x-other", "last");
    expected.set("x-other", "last");
    EXPECT_EQ(listOf(to), listOf(expected)) << "round " << round;
  }
}

TEST(Fields, AChangeMayBeGivenAViewOfTheFieldsThemselves) {
  ResponseHeader h;
  const std::string tag(200, 'e');
  h.set(bhttp::field::etag, tag);
  // Each copy grows the buffer; names of every length make some of them move it while the
  // name is stored, before the value being copied from it is.
  for (std::size_t i = 1; i <= 100; ++i)
    h.insert("X-" + std::string(i, 'c'), h[bhttp::field::etag]);
  h.set(bhttp::field::etag, h["x-cc"]);
  h.reason(h[bhttp::field::etag]);
  EXPECT_EQ(h.size(), 101u);
  for (const auto f : h)
    EXPECT_EQ(f.value(), tag) << f.name_string();
  EXPECT_EQ(h.reason(), tag);
}

TEST(ResponseHeader, ResetAndReleaseStartAFreshAnswer) {
  ResponseHeader h;
  EXPECT_EQ(h.result_int(), 200u);
  h.result(bhttp::status::not_found);
  h.reason("Gone Fishing");
  h.set(bhttp::field::content_type, "text/plain");
  h.insert("X-A", std::string(300, 'a'));  // past the first room, so the buffer moves
  EXPECT_EQ(h.reason(), "Gone Fishing");
  EXPECT_EQ(h[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(h.result(), bhttp::status::not_found);
  // The reason shares the fields' buffer: clearing the fields clears it too.
  h.clear();
  EXPECT_EQ(h.reason(), "");
  EXPECT_TRUE(h.empty());
  h.reason("Again");
  h.insert("X-B", "b");
  h.reset();
  EXPECT_EQ(h.result_int(), 200u);
  EXPECT_EQ(h.reason(), "");
  EXPECT_TRUE(h.empty());
  // A released header is a fresh one, and a second takes the released buffers' room.
  h.insert("X-C", "c");
  h.release();
  EXPECT_TRUE(h.empty());
  ResponseHeader next;
  next.set(bhttp::field::server, "s");
  EXPECT_EQ(listOf(next), (std::vector<std::pair<std::string, std::string>>{{"Server", "s"}}));
}

TEST(RequestParser, FieldsInTheOrderReceivedAndTrailersApart) {
  RequestParser p;
  p.eager(false);
  const std::string raw =
      "POST /cart?x=1 HTTP/1.1\r\nHost: shop\r\nCookie: a=1\r\nTransfer-Encoding: chunked\r\n"
      "cookie: b=2\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n";
  boost::system::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(raw), ec);
  ASSERT_FALSE(ec) << ec.message();
  const RequestHeader& h = p.Head();
  EXPECT_EQ(h.method(), bhttp::verb::post);
  EXPECT_EQ(h.method_string(), "POST");
  EXPECT_EQ(h.target(), "/cart?x=1");
  EXPECT_EQ(h.version(), 11u);
  // Repeated names stay where they came (Beast's own type would move the second Cookie up).
  EXPECT_EQ(listOf(h),
            (std::vector<std::pair<std::string, std::string>>{{"Host", "shop"},
                                                              {"Cookie", "a=1"},
                                                              {"Transfer-Encoding", "chunked"},
                                                              {"cookie", "b=2"}}));
  EXPECT_EQ(h.values(bhttp::field::cookie).size(), 2u);
  char room[8];
  p.BodyInto(room, sizeof room);
  // The chunk, the last chunk and the trailers each take a step.
  for (int step = 0; step < 8 && !p.is_done(); ++step) {
    used += p.put(boost::asio::buffer(raw.substr(used)), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(used, raw.size());
  EXPECT_EQ(std::string_view(room, sizeof room - p.BodyRoom()), "abc");
  // The trailer is apart: the head did not change while the body was read.
  EXPECT_EQ(h.size(), 4u);
  ASSERT_EQ(p.Trailers().size(), 1u);
  EXPECT_EQ((*p.Trailers().begin()).name_string(), "X-Sum");
  EXPECT_EQ((*p.Trailers().begin()).value(), "9");
}

TEST(RequestHeader, KeepAliveAsHTTPVersionsSayIt) {
  struct Case {
    unsigned version;
    std::vector<const char*> connection;
    bool want;
  };
  const Case cases[] = {
      {11, {}, true},
      {11, {"close"}, false},
      {11, {"Keep-Alive, CLOSE"}, false},
      {11, {"upgrade", "close"}, false},
      {10, {}, false},
      {10, {"keep-alive"}, true},
      {10, {"x, Keep-Alive"}, true},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    h.method(bhttp::verb::get);
    h.target("/");
    h.version(c.version);
    for (const char* v : c.connection)
      h.append(bhttp::field::connection, "Connection", v);
    EXPECT_EQ(h.keep_alive(), c.want) << c.version << " " << c.connection.size();
  }
}

}  // namespace
}  // namespace tessary::http

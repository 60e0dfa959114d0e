// The parser of the shop's answers: what Beast's parser reads lands in the flat head in order,
// and the body goes into the room it is given, whatever pieces the bytes arrive in.

#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "http/message_parser.hpp"
#include "proxy/rewrite.hpp"

namespace tessary::proxy {
namespace {

namespace bhttp = boost::beast::http;

// Steps through the fields from the first, so `i` counts in the order received and must be below
// h.size(); the test that uses it asserts the size before it indexes.
http::Fields::Field field(const http::ResponseHeader& h, std::size_t i) {
  return *std::next(h.begin(), static_cast<std::ptrdiff_t>(i));
}

// What parse() hands back. `done` stays false when the parser reports an error, and then `head`,
// `trailers` and `keepAlive` keep their defaults while `body` holds just the rooms already
// emptied.
struct Parsed {
  http::ResponseHeader head;
  http::Fields trailers;
  std::string body;
  bool keepAlive = false;
  bool done = false;
};

// Feeds `raw` `piece` bytes at a time, with `room` bytes of body room for each piece (several
// puts may fill one room), as the relay loop does; a close-delimited body ends with put_eof.
Parsed parse(std::string_view raw, std::size_t piece, std::size_t room, bool eof = false) {
  http::ResponseParser p;
  p.body_limit(boost::none);
  Parsed out;
  // Bytes that arrived but that the parser has not taken. What put() leaves, such as half a header
  // line, has to be offered again with more bytes behind it, so only the `used` ones are erased.
  std::string pending;
  std::vector<char> chunk(room);
  std::size_t at = 0;
  while (!p.is_done()) {
    if (at < raw.size()) {
      // substr() cuts the last piece short and `at` may then pass the end: with 10 bytes in pieces
      // of 7 it takes 7, then 3, and stops at 14.
      pending.append(raw.substr(at, piece));
      at += piece;
    } else if (pending.empty() && eof) {
      boost::system::error_code ec;
      p.put_eof(ec);
      EXPECT_FALSE(ec) << ec.message();
      out.done = true;
      break;
    } else if (pending.empty()) {
      ADD_FAILURE() << "the answer never completed";
      break;
    }
    // Each turn offers the whole chunk again, so the last turn's bytes must have been appended to
    // out.body by now.
    p.BodyInto(chunk.data(), chunk.size());
    for (;;) {
      boost::system::error_code ec;
      const std::size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // Two reasons to leave: the parser needs more input, or the room is full and must be
      // emptied. A need_buffer with room left is no error, and the loop puts again.
      if (ec == bhttp::error::need_more || (ec == bhttp::error::need_buffer && p.BodyRoom() == 0))
        break;
      if (ec && ec != bhttp::error::need_buffer) {
        ADD_FAILURE() << ec.message();
        return out;
      }
      // Without progress another put would repeat itself forever.
      if (p.is_done() || used == 0)
        break;
    }
    // The filled part is the size less the room left. "hello world" with room 3 comes out as 3, 3,
    // 3 and 2 bytes, the last with 1 left.
    out.body.append(chunk.data(), chunk.size() - p.BodyRoom());
  }
  out.head = p.Head();
  out.trailers = p.Trailers();
  out.keepAlive = p.keep_alive();
  out.done = out.done || p.is_done();
  return out;
}

// Nine combinations. Pieces of 1 byte split even the line ends, while 4096 delivers each answer
// whole.
TEST(ResponseParser, HeadBodyAndTrailersInEveryPiecing) {
  const std::string lengthAnswer =
      "HTTP/1.1 200 OK\r\nServer: up\r\nSet-Cookie: a=1\r\nContent-Length: 11\r\n"
      "set-cookie: b=2\r\nX-Empty:\r\n\r\nhello world";
  const std::string chunkedAnswer =
      "HTTP/1.1 201 Made It\r\nX-Sum: early\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n";
  const std::string closeAnswer = "HTTP/1.0 404 Not Found\r\nX-A: 1\r\n\r\nuntil the end";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + ", room " + std::to_string(room));

      auto a = parse(lengthAnswer, piece, room);
      EXPECT_EQ(a.head.result_int(), 200u);
      EXPECT_EQ(a.head.reason(), "OK");
      ASSERT_EQ(a.head.size(), 5u);
      // In the order received, names as written, duplicates kept; [] gives the first.
      EXPECT_EQ(field(a.head, 1).name_string(), "Set-Cookie");
      EXPECT_EQ(field(a.head, 3).name_string(), "set-cookie");
      EXPECT_EQ(field(a.head, 3).name(), bhttp::field::set_cookie);
      EXPECT_EQ(field(a.head, 3).value(), "b=2");
      EXPECT_EQ(field(a.head, 4).name(), bhttp::field::unknown);
      EXPECT_EQ(field(a.head, 4).value(), "");
      EXPECT_EQ(a.head[bhttp::field::set_cookie], "a=1");
      EXPECT_EQ(a.head.values(bhttp::field::set_cookie).size(), 2u);
      // An absent field reads as empty too, just as X-Empty does, so [] cannot tell the two apart.
      EXPECT_EQ(a.head[bhttp::field::location], "");
      EXPECT_EQ(a.body, "hello world");
      EXPECT_TRUE(a.keepAlive);

      auto c = parse(chunkedAnswer, piece, room);
      EXPECT_EQ(c.head.result_int(), 201u);
      EXPECT_EQ(c.head.reason(), "Made It");
      EXPECT_EQ(c.body, "hello world");
      // The trailer is apart from the head, even with a header field's name (Beast's own
      // fields put it next to that one, among the header's).
      ASSERT_EQ(c.head.size(), 3u);
      EXPECT_EQ(c.head["X-Sum"], "early");
      ASSERT_EQ(c.trailers.size(), 1u);
      EXPECT_EQ((*c.trailers.begin()).name_string(), "X-Sum");
      EXPECT_EQ((*c.trailers.begin()).value(), "42");
      // The field says "chunked": tokens match without regard to case.
      EXPECT_TRUE(http::HasToken(c.head, bhttp::field::transfer_encoding, "CHUNKED"));

      // Neither a length nor chunks here, so only the end of the connection ends the body.
      auto e = parse(closeAnswer, piece, room, true);
      EXPECT_EQ(e.head.result_int(), 404u);
      EXPECT_EQ(e.body, "until the end");
      EXPECT_FALSE(e.keepAlive);
    }
  }
}

// Tokens are gathered across both Connection fields, split at the comma and kept in order. A 204
// has no body, so it completes without a length.
TEST(ResponseParser, ConnectionTokensAndKeepAlive) {
  auto a = parse(
      "HTTP/1.1 204 No Content\r\nConnection: close, X-Hop\r\nConnection: y\r\n\r\n", 4096, 16);
  const auto named = ConnectionNamed(a.head);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0], "close");
  EXPECT_EQ(named[1], "X-Hop");
  EXPECT_EQ(named[2], "y");
  EXPECT_FALSE(a.keepAlive);
  EXPECT_FALSE(http::HasToken(a.head, bhttp::field::connection, "keep-alive"));
  auto k =
      parse("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 4096, 16);
  // HTTP/1.0 closes by default; it takes the Keep-Alive token, and a length that ends the body
  // without a close, to keep the connection.
  EXPECT_TRUE(k.keepAlive);
}

TEST(ResponseParser, WithoutRoomTheBodyWaits) {
  http::ResponseParser p;
  boost::system::error_code ec;
  const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // This put stops behind the head although the body is in the same buffer; `used` then marks
  // where "abc" begins.
  std::size_t used = p.put(boost::asio::buffer(raw), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.is_header_done());
  used += p.put(boost::asio::buffer(raw.substr(used)), ec);
  // With no room given the parser asks for some instead of dropping bytes, and the same bytes can
  // be put again after BodyInto().
  EXPECT_EQ(ec, bhttp::error::need_buffer);
  EXPECT_FALSE(p.is_done());
  char room[8];
  p.BodyInto(room, sizeof room);
  ec = {};
  used += p.put(boost::asio::buffer(raw.substr(used)), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(used, raw.size());
  EXPECT_EQ(std::string_view(room, sizeof room - p.BodyRoom()), "abc");
}

}  // namespace
}  // namespace tessary::proxy

// Arbitrary request heads, refused as the server refuses them, then rewritten for upstream: what
// goes upstream must be one well-formed request head with one Host that names one host (the
// client's, or the target's when the client sent none or it is asked for), an origin-form target
// under the target's path, forwarding fields and framing, and none of the client's connection
// fields. On the way, the plain head readers (of requests, and of answers
// made of the same fields) are checked against Beast's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include "http/message_parser.hpp"
#include "http/target.hpp"
#include "proxy/rewrite.hpp"

namespace {

using namespace tessary::proxy;
namespace bhttp = boost::beast::http;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// The server refuses heads with a continuation line before they reach any handler.
bool hasObsFold(std::string_view head) {
  for (auto pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();
       pos = head.find('\n', pos + 1)) {
    if (head[pos + 1] == ' ' || head[pos + 1] == '\t')
      return true;
  }
  return false;
}

const Target& target() {
  static const Target t = [] {
    auto parsed = ParseTarget("http://shop.test:8081/base/?from=edge");
    check(parsed.has_value());
    return *parsed;
  }();
  return t;
}

// A head the plain reader takes is one Beast takes too, read the same (`sameStart` compares
// what comes before the fields), with the same fields and the same account of the message; what
// it leaves, the same parser still reads with Beast.
template <class Parser, class SameStart>
void checkPlain(const std::string& head, SameStart sameStart) {
  const auto setUp = [](Parser& p) {
    p.header_limit(1u << 20);
    p.body_limit(boost::none);
    p.eager(false);
  };
  Parser plain;
  setUp(plain);
  if (!plain.TakePlainHead(head)) {
    check(!plain.got_some() && plain.Head().empty());
    return;
  }
  Parser beast;
  setUp(beast);
  boost::system::error_code ec;
  const std::size_t used = beast.put(boost::asio::buffer(head), ec);
  check(!ec && beast.is_header_done() && used == head.size());
  const auto& a = plain.Head();
  const auto& b = beast.Head();
  sameStart(a, b);
  check(a.version() == b.version() && a.size() == b.size());
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    check((*i).name() == (*j).name() && (*i).name_string() == (*j).name_string() &&
          (*i).value() == (*j).value());
  check(plain.is_done() == beast.is_done() && plain.chunked() == beast.chunked() &&
        plain.need_eof() == beast.need_eof() && plain.keep_alive() == beast.keep_alive() &&
        plain.upgrade() == beast.upgrade() && plain.content_length() == beast.content_length() &&
        plain.content_length_remaining() == beast.content_length_remaining());
}

void checkPlainHead(const std::string& head) {
  checkPlain<tessary::http::RequestParser>(head, [&](const auto& a, const auto& b) {
    // The server checks for folded lines only in the heads left to Beast.
    check(!hasObsFold(head));
    check(a.method() == b.method() && a.method_string() == b.method_string() &&
          a.target() == b.target() && a.keep_alive() == b.keep_alive());
  });
}

// The same for an answer head.
void checkPlainAnswer(const std::string& head) {
  checkPlain<tessary::http::ResponseParser>(head, [](const auto& a, const auto& b) {
    check(a.result_int() == b.result_int() && a.reason() == b.reason());
  });
}

std::size_t count(const bhttp::fields& fields, bhttp::field name) {
  std::size_t n = 0;
  for (auto it = fields.find(name); it != fields.end() && it->name() == name; ++it)
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos)
    head += "\r\n\r\n";
  else
    head.resize(end + 4);
  checkPlainHead(head);
  checkPlainAnswer(head);
  if (const auto eol = head.find("\r\n"); eol != std::string::npos)
    checkPlainAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + head.substr(eol + 2));
  if (hasObsFold(head))
    return 0;

  // The server's own parser, so the fields reach the rewrite as they would.
  tessary::http::RequestParser parser;
  parser.header_limit(1u << 20);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done())
    return 0;
  const auto& req = parser.Head();
  const bool hasTE = req.find(bhttp::field::transfer_encoding) != req.end();
  const bool hasCL = req.find(bhttp::field::content_length) != req.end();
  if (hasTE && (hasCL || !parser.chunked()))
    return 0;
  // The Host and target refusals, as the server makes them.
  const auto hosts = req.values(bhttp::field::host);
  if (hosts.size() > 1 || req.method() == bhttp::verb::connect)
    return 0;
  if (hosts.empty() || hosts.front().empty() ? req.version() >= 11
                                             : !tessary::http::IsValidHost(hosts.front()))
    return 0;
  std::string_view path;
  std::string_view query;
  const auto form = tessary::http::SplitTarget(req.target(), path, query);
  if (form != tessary::http::TargetForm::Origin && form != tessary::http::TargetForm::Absolute)
    return 0;

  const bool hasBody =
      parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  const Incoming in{&req, path, query, "127.0.0.1:40000", false, hasBody};
  // The first input byte picks which Host goes upstream.
  const HostHeader mode = size > 0 && (data[0] & 1) != 0 ? HostHeader::Target : HostHeader::Client;
  const auto out = BuildRequest(target(), in, mode);
  if (!out)
    return 0;
  const std::string_view clientHost = req[bhttp::field::host];
  const std::string_view wantHost =
      mode == HostHeader::Client && !clientHost.empty() ? clientHost : target().host;

  bhttp::request_parser<bhttp::empty_body> back;
  back.header_limit(1u << 21);
  back.eager(false);
  const std::size_t used = back.put(boost::asio::buffer(out->head), ec);
  check(!ec && back.is_header_done() && used == out->head.size());
  const auto& sent = back.get();
  check(sent.method_string() == req.method_string());
  check(sent.target().starts_with("/base/"));
  check(count(sent, bhttp::field::host) == 1 && sent[bhttp::field::host] == wantHost &&
        tessary::http::IsValidHost(wantHost));
  check(count(sent, bhttp::field::proxy_connection) == 0 &&
        count(sent, bhttp::field::keep_alive) == 0 &&
        count(sent, bhttp::field::proxy_authorization) == 0 &&
        count(sent, bhttp::field::proxy_authenticate) == 0 &&
        count(sent, bhttp::field::trailer) == 0);
  check(count(sent, bhttp::field::te) <= 1 && count(sent, bhttp::field::upgrade) <= 1);
  check(count(sent, bhttp::field::connection) == (out->upgrade.empty() ? 0u : 1u));
  check(sent.count("X-Forwarded-For") == 1 && sent.count("X-Forwarded-Host") == 1 &&
        sent.count("X-Forwarded-Proto") == 1);
  // The framing is ours: chunked, or one Content-Length that says what will follow.
  check(sent.chunked() == out->chunked);
  if (out->chunked)
    check(count(sent, bhttp::field::content_length) == 0);
  else if (out->hasBody)
    check(back.content_length() && *back.content_length() == out->contentLength);
  else
    check(!back.content_length() || *back.content_length() == 0);
  return 0;
}

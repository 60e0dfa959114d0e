/*
 * A small HTTP server that answers in place of the shop application with a home page, generated
 * pictures and a page echoing the request. The constructor prepares all content and starts
 * listening; Run then starts Accept, which starts one Serve coroutine per connection, and Serve
 * gets each answer from Respond. All coroutines share State on the one thread that calls Run, so
 * they need no locks. Stop ends Run by posting to that thread.
 */
#include "demo/standin.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/text.hpp"

namespace tessary::demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first value instead of throwing, so
// the loops below can test it.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Escapes the title but inserts the body as it is, so callers must escape any text they put there.
// Doubled braces in the style rules are fmt's way of writing a literal brace.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title><style>body{{font:16px/1.5 system-ui,sans-serif;max-width:60rem;"
      "margin:2rem auto;padding:0 1rem;color:#1c1917}}a{{color:#b45309}}"
      "pre{{white-space:pre-wrap;word-break:break-all;background:#f5f5f4;padding:1rem}}"
      "ul ul{{margin:.25rem 0}}</style></head><body>{}</body></html>\n",
      EscapeHTML(title), body);
}

// The image id named by /img/p/<one folder per digit>/<id>-<type>.jpg, when the folders spell it.
std::optional<std::int64_t> imageID(std::string_view path) {
  // For "/img/p/1/0/0/1/1001-home.jpg" the folders join to "1001" and equal the digits before the
  // dash, so the result is 1001. With the folders "1/0/" they would join to "10" and the path is
  // refused.
  constexpr std::string_view kPrefix = "/img/p/";
  if (!path.starts_with(kPrefix) || !path.ends_with(".jpg")) {
    return std::nullopt;
  }
  path.remove_prefix(kPrefix.size());
  path.remove_suffix(4);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string folders;
  for (char c : path.substr(0, slash)) {
    if (c != '/') {
      folders += c;
    }
  }
  const std::string_view file = path.substr(slash + 1);
  const auto dash = file.find('-');
  const std::string_view digits = file.substr(0, dash);
  // A file name without a dash has no type part and is refused. Twelve digits fit easily in 64
  // bits, so the parse below cannot overflow.
  if (dash == std::string_view::npos || digits.size() > 12 || digits != folders)
    return std::nullopt;
  return text::ParseNonNegativeInt64(digits);
}

}  // namespace

/// One answer of the stand-in.
struct Answer {
  // The defaults describe a successful HTML page, so Respond names only the fields that differ.
  bhttp::status status = bhttp::status::ok;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

std::string PlaceholderSVG(std::int64_t image_id, std::string_view label) {
  // A warm hue per image, so neighbouring cards differ.
  const int hue = static_cast<int>((image_id * 47) % 360);
  // The fields are numbered because the first hue is used twice. Image 1001 gives 47047 % 360 =
  // 247 and a second stop of 277; the modulo on the second stop wraps a hue of 340 to 10.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"800\" "
      "viewBox=\"0 0 800 800\"><defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"hsl({0},45%,78%)\"/>"
      "<stop offset=\"1\" stop-color=\"hsl({1},40%,52%)\"/></linearGradient></defs>"
      "<rect width=\"800\" height=\"800\" fill=\"url(#g)\"/>"
      "<circle cx=\"400\" cy=\"330\" r=\"150\" fill=\"hsl({0},35%,92%)\" opacity=\"0.55\"/>"
      "<text x=\"400\" y=\"600\" text-anchor=\"middle\" font-family=\"Georgia,serif\" "
      "font-size=\"44\" fill=\"#1c1917\">{2}</text>"
      "<text x=\"400\" y=\"660\" text-anchor=\"middle\" font-family=\"sans-serif\" "
      "font-size=\"24\" fill=\"#44403c\">image {3}</text></svg>\n",
      hue, (hue + 30) % 360, EscapeHTML(label), image_id);
}

// Held through a shared_ptr so that the handler posted by Stop can keep it alive.
struct StandIn::State {
  Catalog catalog;
  std::string front;
  std::map<std::int64_t, std::string> images;  // id_image -> SVG
  asio::io_context io{1};
  // Declared after io because it is built from it, and is therefore destroyed before it.
  tcp::acceptor acceptor{io};
  unsigned short port = 0;

  Answer Respond(std::string_view method,
                 std::string_view target,
                 std::string_view cookie,
                 bool proxied) const;
  std::string Home(bool proxied) const;
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(beast::tcp_stream stream);
};

std::string StandIn::State::Home(bool proxied) const {
  // Behind the proxy, links without a host keep the visitor on the address they used. On a direct
  // visit they lead to the front server, if one was given.
  const std::string base = proxied ? std::string() : front;
  std::string body = fmt::format(
      "<h1>{}</h1><p>This is the shop's own home page, served by the demo's stand-in for the "
      "PrestaShop application. Category and product pages are rendered by the storefront "
      "server.</p>",
      EscapeHTML(catalog.shop_name));
  for (const Language& lang : catalog.languages) {
    body += fmt::format("<h2 lang=\"{0}\">{1}</h2>\n", lang.iso, EscapeHTML(lang.name));
    // The menu tree below Home, depth first.
    std::string tree;
    // A lambda cannot name itself, so it receives itself as the first argument to recurse.
    // Returning early for a leaf avoids an empty list element.
    auto walk = [&](auto&& self, std::int64_t parent) -> void {
      const auto children = catalog.Children(parent);
      if (children.empty()) {
        return;
      }
      tree += "<ul>";
      for (const Category* c : children) {
        tree += fmt::format("<li><a class=\"category\" href=\"{}{}\">{}</a>", EscapeHTML(base),
                            EscapeHTML(CategoryPath(catalog, *c, lang.iso)),
                            EscapeHTML(c->name.In(lang.iso)));
        self(self, c->id);
        tree += "</li>";
      }
      tree += "</ul>\n";
    };
    // 2 is the id Build gives to Home, so the menu starts with Clothing, Home & Living and
    // Stationery.
    walk(walk, 2);
    body += tree;
    body += "<p>A few products:</p><ul>";
    // The step equals the number of products per leaf in Build, so the list shows the first
    // product of each of the eight leaves. Change the two numbers together.
    for (std::size_t i = 0; i < catalog.products.size(); i += 19) {
      const Product& p = catalog.products[i];
      body += fmt::format("<li><a class=\"product\" href=\"{}{}\">{}</a></li>", EscapeHTML(base),
                          EscapeHTML(ProductPath(catalog, p, lang.iso)),
                          EscapeHTML(p.name.In(lang.iso)));
    }
    body += "</ul>\n";
  }
  return page(catalog.shop_name, body);
}

// Tries the home page, then pictures, and echoes the request for anything else, including a POST
// to "/". HEAD gets the same answer as GET, because Serve needs the full body to work out the
// length.
Answer StandIn::State::Respond(std::string_view method,
                               std::string_view target,
                               std::string_view cookie,
                               bool proxied) const {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool read = method == "GET" || method == "HEAD";
  if (read && path == "/") {
    return {.body = Home(proxied)};
  }
  // Any other GET below this folder ends in a 404, so a missing picture is not answered with an
  // HTML page and status 200.
  if (read && path.starts_with("/img/")) {
    if (auto id = imageID(path)) {
      if (auto it = images.find(*id); it != images.end()) {
        return {.content_type = "image/svg+xml", .body = it->second};
      }
    }
    return {.status = bhttp::status::not_found,
            .content_type = "text/plain; charset=utf-8",
            .body = "no such image\n"};
  }
  // Method, target and cookie come straight from the request, so they are escaped before they go
  // into the page.
  const std::string body = fmt::format(
      "<h1>The shop's own page</h1><p>This page belongs to the PrestaShop application (here its "
      "demo stand-in): the storefront server passed the request on unchanged.</p>"
      "<dl><dt>Method</dt><dd id=\"method\">{}</dd><dt>Address</dt><dd id=\"target\">{}</dd>"
      "</dl><p>Cookie header received:</p><pre id=\"cookie\">{}</pre>"
      "<p><a href=\"/\">Back to the shop's home page</a></p>",
      EscapeHTML(method), EscapeHTML(target), EscapeHTML(cookie));
  return {.body = page(catalog.shop_name + " - shop page", body)};
}

asio::awaitable<void> StandIn::State::Accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kToken);
    // A cancelled wait or a closed acceptor ends the loop; any other error concerns a single
    // connection attempt, and the loop goes on accepting.
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    // Runs the connection as its own coroutine, so a slow client does not hold up the next accept.
    asio::co_spawn(io, Serve(beast::tcp_stream(std::move(sock))), asio::detached);
  }
}

asio::awaitable<void> StandIn::State::Serve(beast::tcp_stream stream) {
  // Lives across requests because a read may already take in the start of the next one on the same
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one. Going over either limit
    // makes the read fail, and the connection closes without an answer.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(16 * 1024 * 1024);
    // Set again before each read and each write; a kept-alive connection that stays idle for 60
    // seconds is dropped.
    stream.expires_after(std::chrono::seconds(60));
    auto [rec, got] = co_await bhttp::async_read(stream, buffer, parser, kToken);
    (void)got;
    if (rec) {
      co_return;  // closed, timed out or not HTTP: nothing to answer
    }
    const auto& req = parser.get();
    const Answer a = Respond(req.method_string(), req.target(), req[bhttp::field::cookie],
                             !req["X-Forwarded-Host"].empty());
    bhttp::response<bhttp::string_body> res{a.status, req.version()};
    res.set(bhttp::field::server, "demo-shop");
    res.set(bhttp::field::content_type, a.content_type);
    // Pictures may be kept like a shop's static files; pages show live request data.
    res.set(bhttp::field::cache_control,
            a.content_type == "image/svg+xml" ? "public, max-age=86400" : "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = a.body;
    // Sets Content-Length from the current body, so it must come after the body is assigned and
    // before a HEAD answer clears it.
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) {
      res.body().clear();  // the length stays that of the GET answer
    }
    stream.expires_after(std::chrono::seconds(60));
    auto [wec, n] = co_await bhttp::async_write(stream, res, kToken);
    (void)n;
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Throws if the host is not an IP address or the port cannot be bound. The socket is listening
// when this returns, so clients can already connect and wait until Run accepts them.
StandIn::StandIn(Catalog catalog,
                 std::string front_url,
                 const std::string& host,
                 unsigned short port)
    : state_(std::make_shared<State>()) {
  state_->catalog = std::move(catalog);
  state_->front = std::move(front_url);
  // The paths appended later begin with a slash, so a trailing one here would be doubled.
  while (!state_->front.empty() && state_->front.back() == '/') {
    state_->front.pop_back();
  }
  for (const Product& p : state_->catalog.products) {
    state_->images.emplace(p.cover, PlaceholderSVG(p.cover, p.name.en));
  }
  const tcp::endpoint ep(asio::ip::make_address(host), port);
  state_->acceptor.open(ep.protocol());
  // Must be set before bind to have effect; it lets a restarted server bind while old connections
  // on the port are still timing out.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Read back from the socket because port 0 asks the system to choose a free one.
  state_->port = state_->acceptor.local_endpoint().port();
}

StandIn::~StandIn() = default;

unsigned short StandIn::Port() const {
  return state_->port;
}

// Blocks the calling thread until Stop takes effect.
void StandIn::Run() {
  asio::co_spawn(state_->io, state_->Accept(), asio::detached);
  state_->io.run();
}

// Posts the work so that the acceptor is touched only on Run's thread. Stopping the io_context
// makes Run return without finishing open connections.
void StandIn::Stop() {
  asio::post(state_->io, [s = state_] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    s->io.stop();
  });
}

}  // namespace tessary::demo

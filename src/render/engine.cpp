#include "render/engine.hpp"

#include <utility>

#include "render/html.hpp"
#include "render/pool.hpp"
#include "render/task.hpp"
#include "templates/pages.hpp"

namespace tessary::render {

namespace {

// Sets the content type unless someone set one, commits status 200 and the headers, and flushes
// them so they reach the client before the page's first byte is produced.
asio::awaitable<Result<void>> startHTMLStream(http::ResponseWriter& w) {
  auto& header = w.Header();
  if (header.find(http::bhttp::field::content_type) == header.end())
    header.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  w.SetStatus(200);
  if (auto r = co_await w.WriteHeader(); !r)
    co_return r;
  co_return co_await w.Flush();
}

// Runs the page component `root` over `html`, sending the buffer each time it fills, then the
// rest, then a flush. Returns the first error: a failed send, or the page's own failure (the
// request's cancellation). Once a send failed nothing more is written.
asio::awaitable<Result<void>> stream(http::ResponseWriter& out, Html& html, Task root) {
  std::coroutine_handle<> next = root.Handle();
  for (;;) {
    next.resume();
    if (root.Handle().done())
      break;
    // A Put found the buffer full: send it and let the Put go on, as often as it needs.
    do {
      auto sent = co_await out.Write(html.Filled());
      if (!sent)
        co_return sent;  // destroying `root` ends every component still suspended
      html.Clear();
    } while (!html.ContinuePending());
    next = html.TakeSuspended();
  }
  if (const auto& failure = root.Handle().promise().failure)
    std::rethrow_exception(failure);
  if (!html.Filled().empty()) {
    auto sent = co_await out.Write(html.Filled());
    if (!sent)
      co_return sent;
    html.Clear();
  }
  auto flushed = co_await out.Flush();
  if (html.Failure())
    co_return Fail(*html.Failure());
  co_return flushed;
}

}  // namespace

Engine::Engine(assets::Manifest assets, Site site)
    : assets_(std::move(assets)),
      site_(std::move(site)),
      css_(assets::CSSPath(assets_, "app.css")),
      js_(assets::JSPath(assets_, "app.js")) {}

asio::awaitable<Result<void>> Engine::Product(http::Context& ctx,
                                              const viewmodel::ProductPageData& data) const {
  auto& out = ctx.Response();
  if (auto r = co_await startHTMLStream(out); !r)
    co_return r;
  BufferLease buffer;
  Html html(buffer.Span(), &ctx);
  co_return co_await stream(out, html, templates::ProductPage(html, data, css_, js_, site_));
}

asio::awaitable<Result<void>> Engine::Category(http::Context& ctx,
                                               const viewmodel::CategoryPageData& data) const {
  auto& out = ctx.Response();
  if (auto r = co_await startHTMLStream(out); !r)
    co_return r;
  BufferLease buffer;
  Html html(buffer.Span(), &ctx);
  co_return co_await stream(out, html, templates::CategoryPage(html, data, css_, js_, site_));
}

Engine New(assets::Manifest assets, Site site) {
  return Engine(std::move(assets), std::move(site));
}

}  // namespace tessary::render

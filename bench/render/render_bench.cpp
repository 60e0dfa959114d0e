// The render engine into a response that discards the bytes: time, bytes and heap allocations
// per page, for a product page and for a 48-card category page under a 1,000-category menu.
//
// Allocations are counted by replacing the global operator new (the response keeps its header
// between pages, so the one allocation of setting its Content-Type is not counted). Each page runs as its own
// coroutine on an io_context, as a request does; what starting that coroutine costs alone is
// measured first and subtracted, so "allocs_per_page" is the render's own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/context.hpp"
#include "render/engine.hpp"

namespace {

// Process-wide tally that the replaced operator new raises. spawnAllocations and benchPage read it
// before and after a loop and use only the difference, so what set-up code allocated earlier does
// not matter. Relaxed order is enough because the number guards no other data.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted exactly once.
void* operator new[](std::size_t size) {
  return operator new(size);
}
// The memory comes from malloc, so each delete form here has to hand it to free. Frees are not
// counted: the figure is allocations made, not memory still held.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The compiler may pick the sized forms when it knows the size; free needs no size, so it is
// ignored.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tessary {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Counts the body bytes and drops them.
class DiscardingResponse : public http::ResponseWriter {
 public:
  http::ResponseHeader& Header() override { return header_; }
  [[nodiscard]] unsigned Status() const override { return header_.result_int(); }
  void SetStatus(unsigned status) override { header_.result(status); }
  [[nodiscard]] bool Committed() const override { return committed_; }
  // Only this sets the committed flag; Write leaves it alone.
  asio::awaitable<Result<void>> WriteHeader() override {
    committed_ = true;
    co_return Result<void>{};
  }
  // Completes without suspending, so no I/O wait enters the timing.
  asio::awaitable<Result<void>> Write(std::string_view data) override {
    bytes += data.size();
    ++writes;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> Flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> Finish(const bhttp::fields*) override { co_return Result<void>{}; }
  void Abort() override {}

  // Keeps the Content-Type the first page set: a fresh header's field allocation belongs to the
  // server's response, not to the render.
  void Reset() { committed_ = false; }

  // Running totals over many pages. Reset leaves them alone; benchPage zeroes them after its
  // warm-up page and divides them by the iteration count at the end.
  std::uint64_t bytes = 0;
  std::uint64_t writes = 0;

 private:
  http::ResponseHeader header_;
  bool committed_ = false;
};

// A fixed GET request without query, body or TLS. One object serves all pages of a benchmark run,
// and its executor has to be assigned before a page uses it, as benchPage does.
class BenchContext : public http::Context {
 public:
  [[nodiscard]] const http::RequestHeader& Request() const override { return request_; }
  [[nodiscard]] std::string_view Method() const override { return "GET"; }
  [[nodiscard]] std::string_view Target() const override { return "/en/12-shirt.html"; }
  [[nodiscard]] std::string_view EscapedPath() const override { return "/en/12-shirt.html"; }
  [[nodiscard]] const std::string& Path() const override { return path_; }
  [[nodiscard]] std::string_view RawQuery() const override { return {}; }
  [[nodiscard]] bool HasQueryParam(std::string_view) const override { return false; }
  [[nodiscard]] std::string_view RemoteAddr() const override { return "127.0.0.1:1"; }
  [[nodiscard]] bool IsTLS() const override { return false; }
  [[nodiscard]] bool HasBody() const override { return false; }
  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer) override {
    co_return std::size_t{0};
  }
  [[nodiscard]] const http::Fields& RequestTrailers() const override { return trailers_; }
  // Values are dropped here and in SetText, which is why Get finds nothing under any key.
  void Set(std::string_view, http::Value) override {}
  void SetText(std::string_view, std::string_view) override {}
  [[nodiscard]] const http::Value* Get(std::string_view) const override { return nullptr; }
  [[nodiscard]] http::ResponseWriter& Response() override { return response; }
  [[nodiscard]] bool Cancelled() const override { return false; }
  [[nodiscard]] asio::any_io_executor Executor() const override { return executor; }
  std::pair<boost::beast::tcp_stream*, boost::beast::flat_buffer*> Hijack() override {
    return {nullptr, nullptr};
  }

  DiscardingResponse response;
  asio::any_io_executor executor;

 private:
  http::RequestHeader request_;
  std::string path_ = "/en/12-shirt.html";
  http::Fields trailers_;
};

catalog::MenuItem item(std::int64_t id, std::string name) {
  catalog::MenuItem m;
  m.ID = id;
  m.Name = std::move(name);
  // Reads m.Name because `name` has already been moved from. item(3, "category-0") gets the URL
  // "/en/3-category-0".
  m.URL = "/en/" + std::to_string(id) + "-" + m.Name;
  return m;
}

// `top` top categories, each with `mid` children of `leaf` children each.
std::vector<catalog::MenuItem> menu(int top, int mid, int leaf) {
  std::vector<catalog::MenuItem> out;
  // Ids run on in depth-first order, parent before children: with mid 4 and leaf 3 the first top
  // category is 3, its first child 4, that child's leaves 5 to 7, and the next child 8. The total
  // is top * (1 + mid * (1 + leaf)).
  std::int64_t id = 3;
  for (int t = 0; t < top; ++t) {
    auto a = item(id++, "category-" + std::to_string(t));
    for (int m = 0; m < mid; ++m) {
      auto b = item(id++, "sub-category-" + std::to_string(m));
      for (int l = 0; l < leaf; ++l)
        b.Children.push_back(item(id++, "leaf-category-" + std::to_string(l)));
      // Moved only once its own children are complete, so no finished subtree is copied.
      a.Children.push_back(std::move(b));
    }
    out.push_back(std::move(a));
  }
  return out;
}

catalog::HeaderLocaleData locale() {
  catalog::HeaderLocaleData l;
  auto opt = [](std::int64_t id, std::string label, std::string code, std::string meta,
                std::string url) {
    catalog::LocaleOption o;
    o.ID = id;
    o.Label = std::move(label);
    o.Code = std::move(code);
    o.Meta = std::move(meta);
    o.URL = std::move(url);
    return o;
  };
  l.Languages = {opt(1, "English", "EN", "", "/en/12-linen-shirt.html"),
                 opt(2, "Deutsch", "DE", "", "/de/12-leinenhemd.html")};
  l.Countries = {opt(8, "France", "FR", "EUR", "/en/12-linen-shirt.html?market=8:FR:1"),
                 opt(6, "Spain", "ES", "EUR", "/en/12-linen-shirt.html?market=6:ES:1"),
                 opt(21, "United States", "US", "USD", "/en/12-linen-shirt.html?market=21:US:2")};
  // The current choices are taken from the lists above, so they match an option that is on offer;
  // both lists must have a first entry.
  l.CurrentLanguage = l.Languages[0];
  l.CurrentCountry = l.Countries[0];
  return l;
}

render::Engine engine() {
  assets::Manifest m;
  m.Paths = {{"app.css", "/dist/app.e37af6e26716.css"}, {"app.js", "/dist/app.ca99aafead56.js"}};
  render::Site site;
  site.ShopName = "Maison Orvella";
  site.Email = "hello@shop.example";
  site.Phone = "+33 1 23 45 67 89";
  return render::New(std::move(m), std::move(site));
}

template <typename Run>
void runOnce(asio::io_context& io, Run run) {
  // co_spawn only queues the coroutine; it runs inside io.run() below. The exception is checked
  // first because the result is merely a default value when one was thrown. Rethrowing carries it
  // out of io.run(), and a failed result aborts, so a broken page cannot pass as a fast one.
  asio::co_spawn(io, run(), [](std::exception_ptr e, Result<void> r) {
    if (e)
      std::rethrow_exception(e);
    if (!r)
      std::abort();
  });
  // Returns when no work is left, which means the page is finished. That leaves the context
  // stopped, and without the restart the next run() would return at once without rendering.
  io.run();
  io.restart();
}

asio::awaitable<Result<void>> nothing() {
  co_return Result<void>{};
}

// Allocations of starting and finishing one request coroutine that does nothing.
double spawnAllocations(asio::io_context& io) {
  // Unmeasured rounds first, so that one-time allocations stay out of the average.
  for (int i = 0; i < 100; ++i)
    runOnce(io, [] { return nothing(); });
  const auto before = g_allocations.load();
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i)
    runOnce(io, [] { return nothing(); });
  // For example, 2,000 allocations over the 1,000 rounds give 2.0 per coroutine.
  return static_cast<double>(g_allocations.load() - before) / kRounds;
}

template <typename Data>
void benchPage(benchmark::State& state, const Data& data) {
  const auto e = engine();
  asio::io_context io;
  BenchContext ctx;
  ctx.executor = io.get_executor();
  auto page = [&] {
    // Decided at compile time, so the call that does not fit Data is never compiled. Any type
    // other than ProductPageData goes to Category.
    if constexpr (std::is_same_v<Data, viewmodel::ProductPageData>)
      return e.Product(ctx, data);
    else
      return e.Category(ctx, data);
  };
  // Has to come before `before` is read, or its own rounds would be charged to the pages.
  const double spawn = spawnAllocations(io);
  runOnce(io, page);  // warms the buffer and frame free lists
  // Discards the warm-up page's output; otherwise n + 1 pages would be divided by n.
  ctx.response.bytes = ctx.response.writes = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    ctx.response.Reset();
    runOnce(io, page);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_per_page"] = static_cast<double>(ctx.response.bytes) / n;
  state.counters["writes_per_page"] = static_cast<double>(ctx.response.writes) / n;
  // With 12,500 allocations over 1,000 pages and a spawn cost of 2, this reports 12.5 - 2 = 10.5.
  state.counters["allocs_per_page"] =
      static_cast<double>(g_allocations.load() - before) / n - spawn;
  state.SetBytesProcessed(static_cast<std::int64_t>(ctx.response.bytes));
}

// state.range(0) top categories, each with 4 children of 3 children each.
void BM_ProductPage(benchmark::State& state) {
  viewmodel::ProductPageData d;
  d.Product.ID = 12;
  d.Product.Name = "Linen shirt with mother-of-pearl buttons";
  d.Product.ShortDescription = "A light shirt for warm days, woven from Normandy linen.";
  d.Product.Description =
      "<h2>Details</h2><p>Woven from <strong>100% linen</strong>.</p><ul><li>Relaxed fit</li>"
      "<li>Machine wash at 30 degrees</li></ul>" +
      std::string(1500, 'x');
  d.Product.Price = 59.9;
  d.Product.CoverImageID = 123;
  d.Product.CategoryName = "Shirts";
  d.CategoryURL = "/en/5-shirts";
  d.Menu = menu(static_cast<int>(state.range(0)), 4, 3);
  d.Locale = locale();
  // The page data holds only pointers to these two locals, so they must stay alive until benchPage
  // returns.
  customer::Profile customer{7, "Ada", "Lovelace", "ada@example.com"};
  cart::Summary cart{3, 2};
  d.Customer = &customer;
  d.CartSummary = &cart;
  d.ShopBaseURL = "https://shop.example";
  d.StaticToken = "0123456789abcdef0123456789abcdef";
  benchPage(state, d);
}
// 17 and 136 categories: a small and a mid-sized shop.
BENCHMARK(BM_ProductPage)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_CategoryPage48CardsLargeMenu(benchmark::State& state) {
  viewmodel::CategoryPageData d;
  d.Category.ID = 3;
  d.Category.Name = "Clothes";
  d.Category.Description = "<p>Everything to wear, from <em>shirts</em> to coats.</p>";
  // Cards get ids 100 to 147, image ids 1000 to 1047 and prices from 10 to 10 + 47 * 1.25 = 68.75,
  // so names, links and prices differ from card to card.
  for (int i = 0; i < 48; ++i) {
    catalog::CategoryProductCard c;
    c.ID = 100 + i;
    c.Name = "Product number " + std::to_string(i);
    c.URL = "/en/" + std::to_string(c.ID) + "-product-number-" + std::to_string(i) + ".html";
    c.Price = 10 + i * 1.25;
    // The & and the angle brackets are characters with a special meaning in HTML.
    c.Description = "A short description of the product & its <qualities>.";
    c.CoverImageID = 1000 + i;
    d.Category.Products.push_back(std::move(c));
  }
  d.Menu = menu(10, 9, 10);  // 10 + 90 + 900 = 1,000 categories
  d.Locale = locale();
  d.NextPageURL = "/en/3-clothes?page=2";
  benchPage(state, d);
}
BENCHMARK(BM_CategoryPage48CardsLargeMenu)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessary

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();

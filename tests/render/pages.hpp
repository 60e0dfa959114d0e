/*
 * Builds fixed view models and runs them through the engine against a fake request, so that tests
 * can check status, headers, body and the size of each write. The builders return fresh values,
 * which a test may change before rendering. Render is RenderWith without preparation; RenderWith
 * lets the test adjust the context first, runs the handler, then copies what the response captured
 * into a Rendered that outlives the context.
 */
#pragma once

// View models for the render tests and a helper that renders one through the real engine into a
// capturing response.

#include <string>
#include <vector>

#include "files/fake_http.hpp"
#include "render/engine.hpp"
#include "render/html.hpp"

namespace tessary::rendertest {

/// A FakeContext whose cancellation a test can set, also from a write callback.
class CancellableContext : public fakes::FakeContext {
 public:
  CancellableContext() : FakeContext("GET", "/en/12-shirt.html") {}
  // Reads the flag at each call, so a change made in the middle of a page is seen at the next
  // check. The flag is a plain bool and must be set on the thread that renders.
  [[nodiscard]] bool Cancelled() const override { return cancelled; }
  bool cancelled = false;
};

// The URL depends on the id alone: Item(5, "Shirts") links to /en/5-cat, whatever the name is.
inline catalog::MenuItem Item(std::int64_t id,
                              std::string name,
                              std::vector<catalog::MenuItem> children = {}) {
  catalog::MenuItem m;
  m.ID = id;
  m.Name = std::move(name);
  m.URL = "/en/" + std::to_string(id) + "-cat";
  m.Children = std::move(children);
  return m;
}

// Four strings in a row: swapping two of them still compiles, so keep to the order label, code,
// meta, url.
inline catalog::LocaleOption Option(std::int64_t id,
                                    std::string label,
                                    std::string code,
                                    std::string meta,
                                    std::string url) {
  catalog::LocaleOption o;
  o.ID = id;
  o.Label = std::move(label);
  o.Code = std::move(code);
  o.Meta = std::move(meta);
  o.URL = std::move(url);
  return o;
}

inline catalog::HeaderLocaleData TwoLanguagesThreeMarkets() {
  catalog::HeaderLocaleData l;
  l.Languages = {Option(1, "English", "EN", "", "/en/12-shirt.html"),
                 Option(2, "Deutsch", "DE", "", "/de/12-hemd.html")};
  l.Countries = {Option(8, "France", "FR", "EUR", "/en/12-shirt.html?market=8:FR:1"),
                 Option(6, "Spain", "ES", "EUR", "/en/12-shirt.html?market=6:ES:1"),
                 Option(21, "United States", "US", "USD", "/en/12-shirt.html?market=21:US:2")};
  // The current entries are taken from the lists, so the lists must be filled first and cannot be
  // empty.
  l.CurrentLanguage = l.Languages[0];
  l.CurrentCountry = l.Countries[0];
  return l;
}

inline viewmodel::ProductPageData Product() {
  viewmodel::ProductPageData d;
  d.Product.ID = 12;
  d.Product.Name = "Linen shirt";
  d.Product.Slug = "linen-shirt";
  d.Product.ShortDescription = "Cool in summer";
  d.Product.Description = "<p>Woven <strong>linen</strong>.</p>";
  d.Product.Price = 19.9;
  d.Product.CoverImageID = 123;
  d.Product.CategoryID = 3;
  d.Product.CategoryName = "Shirts";
  d.CategoryURL = "/en/3-shirts";
  // Three levels deep on one branch (Clothes, Men, Shirts) and a single leaf on the other (Art),
  // so both nested and childless items get rendered.
  d.Menu = {Item(3, "Clothes", {Item(4, "Men", {Item(5, "Shirts")}), Item(6, "Women")}),
            Item(9, "Art")};
  d.Locale = TwoLanguagesThreeMarkets();
  d.ShopBaseURL = "https://shop.example";
  return d;
}

// Card values follow from the position, counted from 1: card 1 has the URL /en/1-product, price
// 1.5 and cover image 101. With 0 cards the product list stays empty; a large count makes the page
// outgrow the write buffer.
inline viewmodel::CategoryPageData Category(int cards) {
  viewmodel::CategoryPageData d;
  d.Category.ID = 3;
  d.Category.Name = "Clothes";
  d.Category.Description = "<p>All <em>clothes</em></p>";
  for (int i = 1; i <= cards; ++i) {
    catalog::CategoryProductCard c;
    c.ID = i;
    c.Name = "Product " + std::to_string(i);
    c.URL = "/en/" + std::to_string(i) + "-product";
    c.Price = i + 0.5;
    c.Description = "Short text";
    c.CoverImageID = 100 + i;
    d.Category.Products.push_back(std::move(c));
  }
  // Same menu as the product page, so a change to Product() also changes the size of category
  // pages.
  d.Menu = Product().Menu;
  d.Locale = TwoLanguagesThreeMarkets();
  return d;
}

inline render::Site TestSite() {
  render::Site s;
  s.ShopName = "Maison Test";
  s.Email = "hello@shop.example";
  s.Phone = "+33 1 23 45 67 89";
  return s;
}

struct Rendered {
  Result<void> result;
  std::string body;
  // Length of each write in order; together they add up to the size of body.
  std::vector<std::size_t> writes;
  std::string contentType;
  unsigned status = 0;
};

/// Renders through the engine into a fresh capturing context, optionally prepared by `prepare`.
template <typename Data, typename Prepare>
Rendered RenderWith(const render::Engine& engine, const Data& data, Prepare prepare) {
  CancellableContext ctx;
  // Runs before the handler, so it can set headers, install a write callback or cancel in advance.
  // The context dies when this function returns, so a pointer to it must not be used afterwards.
  prepare(ctx);
  const http::Handler handler = [&engine, &data](http::Context& c) {
    // Decided at compile time; any type other than ProductPageData takes the Category branch, so a
    // third page type needs a branch of its own.
    if constexpr (std::is_same_v<Data, viewmodel::ProductPageData>)
      return engine.Product(c, data);
    else
      return engine.Category(c, data);
  };
  // Sets only the result; the other fields are copied afterwards, because the response is complete
  // only once the handler has run. They are filled after a failed render too, which lets tests
  // inspect a page that was cut short.
  Rendered r{fakes::RunHandler(handler, ctx)};
  r.body = ctx.response.body;
  r.writes = ctx.response.writes;
  r.contentType = ctx.response.Get(http::bhttp::field::content_type);
  r.status = ctx.response.Status();
  return r;
}

template <typename Data>
Rendered Render(const render::Engine& engine, const Data& data) {
  return RenderWith(engine, data, [](CancellableContext&) {});
}

}  // namespace tessary::rendertest

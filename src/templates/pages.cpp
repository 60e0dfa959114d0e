/*
 * Writes the product and category pages as a body task placed inside Layout. Each page function
 * fills a LayoutInput with borrowed views, creates its body task and awaits Layout, which awaits
 * the body after the header. The body functions write their markup from top to bottom and leave
 * out the parts whose data is missing. They all write to the same Html object, so each helper has
 * to be awaited at the exact place where its markup belongs.
 */
#include "templates/pages.hpp"

#include "templates/layout.hpp"
#include "templates/layout_helpers.hpp"

namespace tessary::templates {

using render::Html;
using render::Int;
using render::Price;
using render::Raw;
using render::Task;
using render::Text;
using render::URL;

namespace {

// `base` followed by `path` ("/cart") as one URL attribute. The path holds no ":", so the
// scheme of the whole value is the scheme of `base`: an unsafe base gives the inert URL alone.
Task shopLink(Html& w, std::string_view base, std::string_view path) {
  // Compares addresses, not text: a base that passes is expected back as a view of the same
  // characters, and anything else means it was replaced. If SanitizeURL returned a copy of a good
  // base, every link made here would lose its path.
  if (render::SanitizeURL(base).data() != base.data())
    co_await w.Put(URL(base));
  else
    co_await w.Put(Text(base), Raw(path));
}

// A null customer is a normal case and means that the visitor is not known.
Task visitorLine(Html& w, const customer::Profile* customer) {
  if (customer != nullptr)
    co_await w.Put("<p>", Text(customer->FirstName), " ", Text(customer->LastName), "</p>");
  else
    co_await w.Put("<p>Guest session</p>");
}

// Below the lg breakpoint the grid items are reordered by CSS, so the order of the markup here is
// the order on wide screens only.
Task productBody(Html& w, const viewmodel::ProductPageData& data, const render::Site& site) {
  const auto& product = data.Product;
  co_await w.Put(
      // One literal per class, so the stylesheet build finds each whole.
      "<main class=\"product-page min-h-screen "
      "bg-[radial-gradient(circle_at_top,rgba(245,158,11,0.28),transparent_40%),linear-gradient(180deg,#0c0a09,#1c1917)] "
      "text-stone-100\">"
      "<div class=\"mx-auto flex max-w-6xl flex-col gap-10 px-4 py-10 sm:px-6 lg:px-8\">"
      "<header class=\"flex items-center justify-between gap-4 border-b border-stone-800 pb-6\">"
      "<a class=\"text-xs font-semibold uppercase tracking-[0.3em] text-amber-400\" href=\"",
      URL(data.ShopBaseURL),
      "\">Tessary</a><div class=\"text-right text-sm text-stone-400\">");
  co_await visitorLine(w, data.Customer);
  // A missing summary leaves the line out, while a summary of an empty cart still shows "Cart
  // items: 0".
  if (data.CartSummary != nullptr)
    co_await w.Put("<p>Cart items: ", Int(data.CartSummary->TotalItems), "</p>");
  co_await w.Put(
      // Below the large breakpoint the card's box gives way (display: contents), so the price
      // panel can stand between the cover and the long description instead of after it.
      "</div></header><section class=\"grid gap-8 max-lg:gap-0 lg:grid-cols-[1.1fr_0.9fr]\">"
      "<div class=\"min-w-0 max-lg:contents rounded-3xl border border-stone-800 bg-stone-900/70 "
      "p-6 shadow-2xl shadow-black/40 sm:p-8\">");
  co_await w.Put("<p class=\"text-xs uppercase tracking-[0.25em] text-stone-500\">Product</p>");
  // Both values are needed: a name alone would have no target, and a URL alone would give a link
  // without text.
  if (!data.CategoryURL.empty() && !product.CategoryName.empty())
    co_await w.Put("<a class=\"mt-3 inline-block text-sm uppercase tracking-widest text-amber-400 "
                   "underline underline-offset-4\" href=\"",
                   URL(data.CategoryURL), "\">", Text(product.CategoryName), "</a>");
  co_await w.Put(
      "<h1 class=\"mt-3 break-words font-serif text-4xl text-stone-50 sm:text-5xl\">",
      Text(product.Name),
      "</h1><p class=\"mt-4 max-w-2xl text-lg leading-relaxed text-stone-300\">",
      Text(product.ShortDescription), "</p>");
  // The cover between the product's name and its long description.
  if (product.CoverImageID && *product.CoverImageID > 0) {
    // For image 123 the src is "/img/p/1/2/3/123-", then the site's ProductImageType, then ".jpg".
    // An absent id or one of 0 or below gets no img element, so the browser does not ask for a
    // file that has no path.
    const FixedText image = imagePathPrefix(*product.CoverImageID);
    co_await w.Put("<img class=\"product-cover mx-auto mt-8 aspect-square h-auto w-full max-w-sm "
                   "rounded-2xl bg-white object-contain\" src=\"",
                   Text(image.View()), Text(site.ProductImageType), ".jpg\" alt=\"",
                   Text(product.Name), "\" width=\"800\" height=\"800\">");
  }
  // On small screens the card's children become grid items themselves. Those without an order
  // class count as 0, the price panel has order 1 and this description order 2, which puts the
  // price between the cover and the description. The three values only work together.
  co_await w.Put(
      "<div class=\"prose prose-invert mt-8 w-full max-w-none break-words text-stone-300 "
      "max-lg:order-2\">",
      Raw(product.Description),
      "</div></div>"
      "<aside class=\"flex flex-col justify-between gap-8 rounded-3xl border border-amber-500/40 "
      "bg-amber-500/10 p-6 sm:p-8 max-lg:order-1 max-lg:mt-8 lg:sticky lg:top-6 lg:self-start\">"
      "<div>"
      "<p class=\"text-xs font-semibold uppercase tracking-[0.25em] text-amber-400\">Price</p>"
      "<p class=\"product-price mt-2 text-5xl font-semibold text-stone-50\">",
      Price(product.Price),
      "</p><p class=\"mt-3 text-sm text-stone-400\">Live data loaded from PrestaShop storage, "
      "rendered by Tessary.</p></div><form class=\"flex flex-col gap-3\" method=\"post\" "
      "action=\"");
  // Completes the action attribute opened by the write before it, so nothing may be written in
  // between. The form posts to the shop's own cart page.
  co_await shopLink(w, data.ShopBaseURL, "/cart");
  co_await w.Put("\">");
  // Without a token the field is left out rather than sent empty.
  if (!data.StaticToken.empty())
    co_await w.Put("<input type=\"hidden\" name=\"token\" value=\"", Text(data.StaticToken),
                   "\"> ");
  // Quantity, customization and the add flag are fixed, so one press adds one piece of this
  // product. The shop reads the fields by these names.
  co_await w.Put(
      "<input type=\"hidden\" name=\"id_product\" value=\"", Int(product.ID),
      "\"> <input type=\"hidden\" name=\"id_customization\" value=\"0\"> "
      "<input type=\"hidden\" name=\"add\" value=\"1\"> "
      "<input type=\"hidden\" name=\"qty\" value=\"1\"> "
      "<button class=\"rounded-full bg-amber-400 px-6 py-3 text-sm font-bold uppercase "
      "tracking-wider text-stone-950 transition hover:bg-amber-300\" type=\"submit\">"
      "Add to cart in PrestaShop</button> <a class=\"text-center text-sm text-stone-300 underline "
      "underline-offset-4 hover:text-amber-300\" href=\"");
  // Fills the href opened at the end of the write above, in the same way as the form's action.
  co_await shopLink(w, data.ShopBaseURL, "/login");
  co_await w.Put("\">Account and login remain on PrestaShop</a></form></aside></section>"
                 "</div></main>");
}

// The description takes the free height of the card (flex-1), which pushes the price and link to
// the bottom, so that they line up across cards of equal height in a row.
Task productCard(Html& w, const catalog::CategoryProductCard& card, const render::Site& site) {
  co_await w.Put("<article class=\"group flex min-w-0 flex-col rounded-3xl border border-white/10 "
                 "bg-slate-900/70 p-5 shadow-2xl shadow-black/30 transition hover:-translate-y-1 "
                 "hover:border-emerald-400/60\">");
  if (card.CoverImageID && *card.CoverImageID > 0) {
    // Same path rule as the product cover, but with CardImageType. The image is loaded lazily, as
    // a category can have many cards below the visible part.
    const FixedText image = imagePathPrefix(*card.CoverImageID);
    co_await w.Put("<img class=\"mb-4 aspect-[16/10] h-auto w-full rounded-2xl bg-white "
                   "object-contain\" src=\"",
                   Text(image.View()), Text(site.CardImageType), ".jpg\" alt=\"",
                   Text(card.Name), "\" width=\"250\" height=\"250\" loading=\"lazy\">");
  }
  co_await w.Put(
      "<p class=\"text-xs font-semibold uppercase tracking-[0.25em] text-emerald-400\">Product</p>"
      "<h2 class=\"mt-2 break-words text-xl font-semibold text-white\">",
      Text(card.Name), "</h2><p class=\"mt-2 flex-1 text-sm leading-relaxed text-slate-400\">",
      Text(card.Description),
      "</p><div class=\"mt-5 flex items-center justify-between gap-3\">"
      "<p class=\"card-price text-2xl font-semibold text-white\">",
      Price(card.Price),
      "</p><a class=\"rounded-full border border-emerald-400/60 px-4 py-2 text-xs font-bold "
      "uppercase tracking-wider text-emerald-300 transition hover:bg-emerald-400 "
      "hover:text-slate-950\" href=\"",
      URL(card.URL), "\">View Product</a></div></article>");
}

// Products appear in the order of the vector; nothing is sorted or filtered here. The number shown
// as loaded is the size of that vector, so it counts the cards on this page and not the products
// of the whole category.
Task categoryBody(Html& w, const viewmodel::CategoryPageData& data, const render::Site& site) {
  const auto& category = data.Category;
  co_await w.Put(
      "<main class=\"category-page min-h-screen "
      "bg-[radial-gradient(circle_at_top_left,rgba(16,185,129,0.18),transparent_35%),linear-gradient(180deg,#0b1020,#111827)] "
      "text-slate-100\">"
      "<div class=\"mx-auto flex max-w-7xl flex-col gap-8 px-4 py-10 sm:px-6 lg:px-8\">"
      "<header class=\"rounded-[2rem] border border-emerald-400/20 bg-white/5 p-6 "
      "backdrop-blur sm:p-8\">"
      "<p class=\"text-xs font-semibold uppercase tracking-[0.3em] text-emerald-400\">Category</p>"
      "<h1 class=\"mt-3 break-words font-serif text-4xl text-white sm:text-5xl\">",
      Text(category.Name),
      "</h1><div class=\"mt-4 flex flex-wrap items-center justify-between gap-2 text-sm "
      "text-slate-400\"><p>Products loaded: ",
      Int(static_cast<std::int64_t>(category.Products.size())), "</p>");
  // Stands inside the flex row opened above, next to the product count; the row is closed right
  // after it.
  co_await visitorLine(w, data.Customer);
  co_await w.Put("</div>");
  // An empty description leaves out the whole block, so its top margin does not add a gap to the
  // header.
  if (!category.Description.empty())
    co_await w.Put("<div class=\"prose prose-invert mt-6 w-full max-w-none break-words "
                   "text-slate-300\">",
                   Raw(category.Description), "</div>");
  co_await w.Put("</header><section class=\"grid grid-cols-1 gap-6 md:grid-cols-2 "
                 "xl:grid-cols-3\">");
  for (const auto& card : category.Products)
    co_await productCard(w, card, site);
  co_await w.Put("</section>");
  // The nav is written only if at least one neighbour exists, so a category that fits on one page
  // has no empty landmark.
  if (!data.PrevPageURL.empty() || !data.NextPageURL.empty()) {
    co_await w.Put("<nav class=\"flex items-center justify-center gap-4 pt-2\" "
                   "aria-label=\"Pages\">");
    // Each side is tested by itself: with only NextPageURL set, as on a first page, just the next
    // link appears.
    if (!data.PrevPageURL.empty())
      co_await w.Put("<a class=\"pager-link\" rel=\"prev\" href=\"", URL(data.PrevPageURL),
                     "\">Previous page</a> ");
    if (!data.NextPageURL.empty())
      co_await w.Put("<a class=\"pager-link\" rel=\"next\" href=\"", URL(data.NextPageURL),
                     "\">Next page</a>");
    co_await w.Put("</nav>");
  }
  co_await w.Put("</div></main>");
}

}  // namespace

// The body task only borrows data and site, and Layout borrows the input, so all of them must last
// until the await below is over.
Task ProductPage(Html& w,
                 const viewmodel::ProductPageData& data,
                 std::string_view cssPath,
                 std::string_view jsPath,
                 const render::Site& site) {
  if (!w.Enter())
    co_return;
  // The values go in by position, in the order of LayoutInput's fields. The first three are all
  // string views, so swapping two of them would still compile and put, for example, the script
  // path into the stylesheet link.
  const LayoutInput in{data.Product.Name, cssPath, jsPath, data.Menu, &data.Locale, &site};
  // Awaiting here keeps this coroutine's frame, and with it the input, alive while Layout works.
  // Returning Layout's task instead would leave it with a reference to a destroyed local.
  co_await Layout(w, in, productBody(w, data, site));
}

Task CategoryPage(Html& w,
                  const viewmodel::CategoryPageData& data,
                  std::string_view cssPath,
                  std::string_view jsPath,
                  const render::Site& site) {
  if (!w.Enter())
    co_return;
  // The same positional order as in ProductPage, with the category's name as the title.
  const LayoutInput in{data.Category.Name, cssPath, jsPath, data.Menu, &data.Locale, &site};
  // The body is created before Layout runs but must write only when Layout awaits it, or the cards
  // would come before the doctype.
  co_await Layout(w, in, categoryBody(w, data, site));
}

}  // namespace tessary::templates

/*
 * Answers a category page request in two phases: lookUp gathers the database results, then Show
 * turns them into one view model and hands it to the renderer. Show runs lookUp under the deadline
 * and settles each failure before it builds the view model, so a failed lookup ends in the 503
 * page, the fallback or an HTTP 500 and never in a half-filled page. The view model borrows the
 * session, customer and cart by pointer, so their owners must stay in Show's coroutine frame until
 * rendering ends. The navigation cache is handed to the menu and locale lookups and is shared
 * between requests.
 */
#include "handlers/category.hpp"

#include <utility>

#include "handlers/product.hpp"
#include "middleware/session_slot.hpp"

namespace tessary::handlers {

// Null pointers are accepted here without a check; Show tests the catalog and the renderer on each
// request.
CategoryHandler::CategoryHandler(std::shared_ptr<const catalog::Service> catalog,
                                 std::shared_ptr<const customer::Service> customers,
                                 std::shared_ptr<const cart::Service> carts,
                                 std::shared_ptr<const render::Engine> renderer,
                                 config::Config cfg,
                                 std::shared_ptr<const routes::ProductRoute> products,
                                 std::shared_ptr<const routes::CategoryRoute> categories,
                                 Fallback fallback,
                               std::shared_ptr<NavigationCache> navigation,
                                 std::chrono::milliseconds db_timeout)
    : catalog_(std::move(catalog)),
      customers_(std::move(customers)),
      carts_(std::move(carts)),
      renderer_(std::move(renderer)),
      config_(std::move(cfg)),
      products_(std::move(products)),
      categories_(std::move(categories)),
      fallback_(std::move(fallback)),
      navigation_(std::move(navigation)),
      db_timeout_(db_timeout) {}

std::shared_ptr<const CategoryHandler> NewCategoryHandler(
    std::shared_ptr<const catalog::Service> catalog,
    std::shared_ptr<const customer::Service> customers,
    std::shared_ptr<const cart::Service> carts,
    std::shared_ptr<const render::Engine> renderer,
    config::Config cfg,
    std::shared_ptr<const routes::ProductRoute> products,
    std::shared_ptr<const routes::CategoryRoute> categories,
    Fallback fallback,
    std::shared_ptr<NavigationCache> navigation,
    std::chrono::milliseconds db_timeout) {
  return std::make_shared<const CategoryHandler>(std::move(catalog),
                                                 std::move(customers),
                                                 std::move(carts),
                                                 std::move(renderer),
                                                 std::move(cfg),
                                                 std::move(products),
                                                 std::move(categories),
                                                 std::move(fallback),
                                                std::move(navigation),
                                                 db_timeout);
}

// Overwrites the links in place, so the cards and the category's slug must already be in `data`.
// For a category slug "shoes" and a card slug "boot", the rule gets CategoryPath "shoes" and Slug
// "boot". A null `data` is a no-op.
void assignCategoryProductLinks(const LinkContext& request,
                                const routes::ProductRoute* products,
                                viewmodel::CategoryPageData* data) {
  if (data == nullptr) {
    return;
  }
  for (catalog::CategoryProductCard& card : data->Category.Products) {
    card.URL = routes::BuildPath(products,
                                 {.ID = card.ID,
                                  .Slug = card.Slug,
                                  .CategoryPath = data->Category.Slug,
                                  .ProductAttributeID = 0,
                                  .EAN13 = card.EAN13,
                                  .LanguagePrefix = request.LanguagePrefix});
  }
}

// Carries the language and link context along with the results, because Show still builds links
// from it after the lookups. The tuple's order must match the arguments of allOf in lookUp and the
// structured binding in Show.
struct CategoryHandler::Lookups {
  PageLanguage page;
  std::tuple<Result<catalog::CategoryPageData>,
             Result<std::optional<customer::Profile>>,
             Result<std::optional<cart::Summary>>,
             Result<std::vector<catalog::MenuItem>>,
             Result<catalog::HeaderLocaleData>>
      results;
};

// Takes the session by value so that the coroutine frame holds its own reference across
// suspensions; `c` is only borrowed and must outlive the call.
asio::awaitable<CategoryHandler::Lookups> CategoryHandler::lookUp(
    const http::Context& c, std::shared_ptr<const cookie::SessionContext> session) const {
  // Awaited alone because the lookups below take the language id as an argument. Its time counts
  // against the same deadline.
  PageLanguage page = co_await resolvePageLanguage(c, *catalog_, *session);
  const std::int64_t shop_id = int64Default(session->ShopID, 1);

  catalog::CategoryPageRequest request{.ID = categoryID(c),
                                       .Slug = categorySlug(c),
                                       .LanguageID = page.LanguageID,
                                       .ShopID = shop_id,
                                       .Page = requestedGridPage(page.Links.RawQuery)};
  // Each lookup keeps its own Result, so a failing one leaves the others' outcomes intact and Show
  // decides which failure counts.
  auto results = co_await allOf(
      catalog_->GetCategoryPage(std::move(request)),
      lookupCustomer(customers_.get(), session->CustomerID),
      lookupCart(carts_.get(), session->CartID),
      loadMenu(page.Links, catalog_, categories_.get(), page.LanguageID, shop_id, navigation_),
      loadHeaderLocale(page.Links, catalog_, *session, page.LanguageID, navigation_));
  // `page` may be moved only now: the menu and locale lookups above were given its Links.
  co_return Lookups{std::move(page), std::move(results)};
}

asio::awaitable<Result<void>> CategoryHandler::Show(http::Context& c) const {
  const std::shared_ptr<const cookie::SessionContext> session = middleware::GetSession(c);
  // Must come before lookUp, which dereferences the catalog without a test.
  if (!catalog_ || !renderer_) {
    co_return Fail(Error::HTTP(500, "category handler is not initialized"));
  }
  // `looked` owns all that was read; the names bound below are references into it, not copies. If
  // the deadline passed but no lookup failed, the page is still rendered.
  auto looked = co_await withinDeadline(db_timeout_, lookUp(c, session));
  PageLanguage& page = looked.value.page;
  auto& [category, customer, cart, menu, locale] = looked.value.results;

  // The answer is the first failure in the page's order: category, customer, cart, menu, locale.
  // A database out of reach, busy or past the page's deadline is a 503 page, not a fault.
  if (const Error* first = firstFailure(category, customer, cart, menu, locale);
      first != nullptr && !c.Cancelled() && (looked.passed || first->IsUnavailable())) {
    // Named first: g++ 12 miscompiles a class-type ?: inside a co_await (a double free).
    const Error reason = looked.passed ? pageDeadlinePassed(db_timeout_) : *first;
    co_return co_await answerUnavailable(c, fallback_.logger, reason);
  }
  // A failure gets this far when it is not an outage, or when the request was cancelled. If the
  // category is not found and the cart lookup finds the database busy, the category comes first,
  // so within the deadline the answer is the fallback, not a 503.
  if (!category) {
    if (category.error().IsNotFound()) {
      co_return co_await fallBack(fallback_, c, "category not found");
    }
    co_return Fail(Error::HTTP(500, "category query failed: " + category.error().Message()));
  }
  if (!customer) {
    co_return Fail(Error::HTTP(500, "customer query failed: " + customer.error().Message()));
  }
  if (!cart) {
    co_return Fail(Error::HTTP(500, "cart query failed: " + cart.error().Message()));
  }
  if (!menu) {
    co_return Fail(Error::HTTP(500, "menu query failed: " + menu.error().Message()));
  }
  if (!locale) {
    co_return Fail(Error::HTTP(500, "locale query failed: " + locale.error().Message()));
  }

  viewmodel::CategoryPageData data;
  data.Category = std::move(*category);
  data.Session = session.get();
  // The outer layer is the Result, already known to hold a value, and the inner one the optional:
  // a visitor without a customer gives null here, not an error. The cart below works the same way.
  data.Customer = customer->has_value() ? &**customer : nullptr;
  data.CartSummary = cart->has_value() ? &**cart : nullptr;
  data.ShopBaseURL = config_.PrestaShopBaseURL;
  // Has to follow the move of the category into `data`, since it reads the slug and the cards from
  // there.
  assignCategoryProductLinks(page.Links, products_.get(), &data);
  data.Menu = std::move(*menu);
  data.Locale = std::move(*locale);
  // The neighbours are counted from the page number in the catalog's answer. Page 1 gets no
  // previous link; page 3 links back to 2, and on to 4 only if HasNextPage is set.
  if (data.Category.Page > 1) {
    data.PrevPageURL = gridPageURL(page.Links, data.Category.Page - 1);
  }
  if (data.Category.HasNextPage) {
    data.NextPageURL = gridPageURL(page.Links, data.Category.Page + 1);
  }
  // Awaited to the end here, which keeps `session` and `looked` alive while the renderer follows
  // the pointers in `data`.
  Result<void> rendered = co_await renderer_->Category(c, data);
  if (!rendered) {
    co_return Fail(Error::HTTP(500, "category render failed: " + rendered.error().Message()));
  }
  co_return Result<void>();
}

}  // namespace tessary::handlers

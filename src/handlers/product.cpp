/*
 * Turns a matched product request into a rendered page in two stages: gather everything from the
 * services, then choose one answer. Show runs lookUp under the database deadline; lookUp settles
 * the language first, since the other reads depend on it, and then waits for five results
 * together. Each result keeps its own error, so Show can rank the failures before it picks a 503
 * page, the fallback, a returned error or the render. The view data borrows the session, customer
 * and cart by pointer, so their owners stay in Show's frame until rendering ends.
 */
#include "handlers/product.hpp"

#include <utility>

#include "cookie/static_token.hpp"
#include "middleware/session_slot.hpp"
#include "render/viewmodel.hpp"

namespace tessary::handlers {

// Takes its dependencies without checking them: a null product service or renderer is accepted
// here and reported by Show on each request.
ProductHandler::ProductHandler(std::shared_ptr<const catalog::Service> products,
                               std::shared_ptr<const customer::Service> customers,
                               std::shared_ptr<const cart::Service> carts,
                               std::shared_ptr<const render::Engine> renderer,
                               config::Config cfg,
                               std::shared_ptr<const routes::CategoryRoute> categories,
                               Fallback fallback,
                               std::shared_ptr<NavigationCache> navigation,
                               std::chrono::milliseconds db_timeout)
    : products_(std::move(products)),
      customers_(std::move(customers)),
      carts_(std::move(carts)),
      renderer_(std::move(renderer)),
      config_(std::move(cfg)),
      categories_(std::move(categories)),
      fallback_(std::move(fallback)),
      navigation_(std::move(navigation)),
      db_timeout_(db_timeout) {}

// The handler is created const, so callers can share it and reach only const methods such as Show.
std::shared_ptr<const ProductHandler> NewProductHandler(
    std::shared_ptr<const catalog::Service> products,
    std::shared_ptr<const customer::Service> customers,
    std::shared_ptr<const cart::Service> carts,
    std::shared_ptr<const render::Engine> renderer,
    config::Config cfg,
    std::shared_ptr<const routes::CategoryRoute> categories,
    Fallback fallback,
    std::shared_ptr<NavigationCache> navigation,
    std::chrono::milliseconds db_timeout) {
  return std::make_shared<const ProductHandler>(std::move(products),
                                                std::move(customers),
                                                std::move(carts),
                                                std::move(renderer),
                                                std::move(cfg),
                                                std::move(categories),
                                                std::move(fallback),
                                                std::move(navigation),
                                                db_timeout);
}

std::string productCategoryURL(const LinkContext& request,
                               const routes::CategoryRoute* categories,
                               const catalog::ProductPageData* product) {
  // A CategoryID of 0 counts as no category, so such a product gets an empty string and BuildPath
  // is not called.
  if (categories == nullptr || product == nullptr || product->CategoryID == 0) {
    return {};
  }
  return categories->BuildPath({.ID = product->CategoryID,
                                .Slug = product->CategorySlug,
                                .LanguagePrefix = request.LanguagePrefix});
}

asio::awaitable<Result<std::optional<customer::Profile>>> lookupCustomer(
    const customer::Service* customers, std::optional<std::int64_t> id) {
  // Only an absent id skips the query; an id of 0 would still be looked up.
  if (customers == nullptr || !id) {
    co_return std::optional<customer::Profile>();
  }
  Result<customer::Profile> found = co_await customers->GetByID(*id);
  if (!found) {
    // Not-found becomes a successful empty optional, so a session that names a missing customer
    // still gets its page. Any other error is passed on.
    if (found.error().IsNotFound()) {
      co_return std::optional<customer::Profile>();
    }
    co_return Fail(std::move(found.error()));
  }
  co_return std::optional<customer::Profile>(std::move(*found));
}

asio::awaitable<Result<std::optional<cart::Summary>>> lookupCart(const cart::Service* carts,
                                                                 std::optional<std::int64_t> id) {
  if (carts == nullptr || !id) {
    co_return std::optional<cart::Summary>();
  }
  Result<cart::Summary> found = co_await carts->SummaryByID(*id);
  // Unlike lookupCustomer, this makes no exception for not-found: every error from the service
  // fails the lookup.
  if (!found) {
    co_return Fail(std::move(found.error()));
  }
  co_return std::optional<cart::Summary>(*found);
}

// The tuple's order is a contract with allOf in lookUp, which fills it, and with the structured
// binding in Show, which names its parts by position. Change all three together.
struct ProductHandler::Lookups {
  PageLanguage page;
  std::tuple<Result<catalog::ProductPageData>,
             Result<std::optional<customer::Profile>>,
             Result<std::optional<cart::Summary>>,
             Result<std::vector<catalog::MenuItem>>,
             Result<catalog::HeaderLocaleData>>
      results;
};

asio::awaitable<ProductHandler::Lookups> ProductHandler::lookUp(
    const http::Context& c, std::shared_ptr<const cookie::SessionContext> session) const {
  // Awaited alone because the product, menu and header reads all take the LanguageID it yields.
  PageLanguage page = co_await resolvePageLanguage(c, *products_, *session);
  const std::int64_t shop_id = int64Default(session->ShopID, 1);

  catalog::ProductPageRequest request{
      .ID = productID(c), .Slug = productSlug(c), .LanguageID = page.LanguageID, .ShopID = shop_id};
  // Everything after the language is independent: one round trip's wait instead of five.
  auto results = co_await allOf(
      products_->GetProductPage(std::move(request)),
      lookupCustomer(customers_.get(), session->CustomerID),
      lookupCart(carts_.get(), session->CartID),
      loadMenu(page.Links, products_, categories_.get(), page.LanguageID, shop_id, navigation_),
      loadHeaderLocale(page.Links, products_, *session, page.LanguageID, navigation_));
  // page is moved out only now, after the loads that were given page.Links have finished.
  co_return Lookups{std::move(page), std::move(results)};
}

asio::awaitable<Result<void>> ProductHandler::Show(http::Context& c) const {
  const std::shared_ptr<const cookie::SessionContext> session = middleware::GetSession(c);
  // Must come before lookUp, which dereferences products_. The customer and cart services need no
  // check here, as their lookups accept null.
  if (!products_ || !renderer_) {
    co_return Fail(Error::HTTP(500, "product handler is not initialized"));
  }
  auto looked = co_await withinDeadline(db_timeout_, lookUp(c, session));
  // These are references into looked, so the results stay owned by this frame and can be moved
  // from or pointed into below.
  PageLanguage& page = looked.value.page;
  auto& [product, customer, cart, menu, locale] = looked.value.results;

  // The answer is the first failure in the page's order: product, customer, cart, menu, locale.
  // A database out of reach, busy or past the page's deadline is a 503 page, not a fault.
  if (const Error* first = firstFailure(product, customer, cart, menu, locale);
      first != nullptr && !c.Cancelled() && (looked.passed || first->IsUnavailable())) {
    // Named first: g++ 12 miscompiles a class-type ?: inside a co_await (a double free).
    const Error reason = looked.passed ? pageDeadlinePassed(db_timeout_) : *first;
    co_return co_await answerUnavailable(c, fallback_.logger, reason);
  }
  // Failures that did not become a 503 are handled in the same order. For example, if the product
  // is not found and the menu database is unreachable, the first failure is the product's, so the
  // request falls back; had the deadline passed as well, the answer would be the 503.
  if (!product) {
    if (product.error().IsNotFound()) {
      co_return co_await fallBack(fallback_, c, "product not found");
    }
    co_return Fail(std::move(product.error()));
  }
  if (!customer) {
    co_return Fail(std::move(customer.error()));
  }
  if (!cart) {
    co_return Fail(std::move(cart.error()));
  }
  if (!menu) {
    co_return Fail(Error::HTTP(500, "menu query failed: " + menu.error().Message()));
  }
  if (!locale) {
    co_return Fail(Error::HTTP(500, "locale query failed: " + locale.error().Message()));
  }

  viewmodel::ProductPageData data;
  // Built before the product is moved into data on the next line, since it reads the category's id
  // and slug from it.
  data.CategoryURL = productCategoryURL(page.Links, categories_.get(), &*product);
  data.Product = std::move(*product);
  data.Session = session.get();
  // The outer Result is known to be good here; has_value asks the optional inside it. Null tells
  // the renderer there is no customer, otherwise the pointer leads into looked.
  data.Customer = customer->has_value() ? &**customer : nullptr;
  data.CartSummary = cart->has_value() ? &**cart : nullptr;
  data.ShopBaseURL = config_.PrestaShopBaseURL;
  data.Menu = std::move(*menu);
  data.Locale = std::move(*locale);
  data.StaticToken = cookie::StaticToken(config_.PrestaShopLegacyCookieKey, *session);
  // Awaited here instead of handing the awaitable back, so that data, looked and session outlive
  // the rendering that reads them.
  co_return co_await renderer_->Product(c, data);
}

}  // namespace tessary::handlers

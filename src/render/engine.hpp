#pragma once

// Streams complete product and category pages from filled view models: status and headers first,
// then the layout and the page body through one 4096-byte buffer over the response.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/context.hpp"
#include "render/manifest.hpp"
#include "render/viewmodel.hpp"

namespace tessary::render {

namespace asio = boost::asio;

/// What the pages show of the shop itself, read once at start-up.
struct Site {
  std::string ShopName;  ///< PS_SHOP_NAME or SHOP_NAME; empty gives the fixed brand mark
  std::string Email;     ///< PS_SHOP_EMAIL or SHOP_EMAIL; empty leaves its link out
  std::string Phone;     ///< PS_SHOP_PHONE or SHOP_PHONE; empty leaves its link out
  std::string ProductImageType = "large_default";  ///< PRODUCT_IMAGE_TYPE
  std::string CardImageType = "home_default";      ///< CARD_IMAGE_TYPE
};

/// Immutable after construction; one engine serves any number of concurrent requests.
class Engine {
 public:
  Engine(assets::Manifest assets, Site site);

  /// Streams the product page. Returns the first error met while writing (a failed write, the
  /// request's cancellation); after the start the response is committed, so the caller returns
  /// the error and the server cuts the connection.
  [[nodiscard]] asio::awaitable<Result<void>> Product(http::Context& ctx,
                                                      const viewmodel::ProductPageData& data) const;
  /// The same for the category page.
  [[nodiscard]] asio::awaitable<Result<void>> Category(
      http::Context& ctx, const viewmodel::CategoryPageData& data) const;

 private:
  assets::Manifest assets_;
  Site site_;
};

[[nodiscard]] Engine New(assets::Manifest assets, Site site);

}  // namespace tessary::render

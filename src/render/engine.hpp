#pragma once

// Streams complete product and category pages from filled view models: status and headers first,
// then the layout and the page body through one 4096-byte buffer over the response.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/context.hpp"
#include "render/manifest.hpp"
#include "render/site.hpp"
#include "render/viewmodel.hpp"

namespace tessary::render {

namespace asio = boost::asio;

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
  // The two asset paths of every page, looked up once.
  std::string css_;
  std::string js_;
};

[[nodiscard]] Engine New(assets::Manifest assets, Site site);

}  // namespace tessary::render

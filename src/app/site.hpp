#pragma once

// What the pages show of the shop itself: its name, contact e-mail and telephone, and the image
// types of its theme.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "render/site.hpp"
#include "store/db.hpp"

namespace tessary::app {

/// The settings SHOP_NAME, SHOP_EMAIL, SHOP_PHONE where given; the others from PrestaShop's
/// configuration values PS_SHOP_NAME, PS_SHOP_EMAIL, PS_SHOP_PHONE for the configured shop (its
/// own value over its shop group's over the global one). A value that is missing stays empty.
/// Read once at start-up; a failed query is returned.
[[nodiscard]] boost::asio::awaitable<Result<render::Site>> LoadSite(
    std::shared_ptr<store::DB> db, config::Config cfg);

}  // namespace tessary::app

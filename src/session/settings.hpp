#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/placement.hpp"
#include "store/db.hpp"

namespace tessary::session {

/// Reads the shop's cookie settings once at start: the shop (`shopID`'s row, else the first),
/// its PS_COOKIE_LIFETIME_FO and PS_COOKIE_SAMESITE (the shop's own value, else its group's, else
/// the global one) and the physical URI of its main URL. Database errors come back unchanged.
[[nodiscard]] boost::asio::awaitable<Result<CookieSettings>> LoadCookieSettings(
    std::shared_ptr<store::DB> db, std::string prefix, std::int64_t shopID);

/// PRESTASHOP_SHOP_ID as a shop id; 0 when it is not a positive integer.
[[nodiscard]] std::int64_t ParseShopID(std::string_view value);

}  // namespace tessary::session

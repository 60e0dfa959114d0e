/*
 * Builds a shop's cookie settings from the database in up to four queries, run one after another.
 * The shop and group are settled first, because both rank the configuration rows and the shop
 * picks the URL row. The first failed query ends the load, so a caller gets complete settings or
 * an error. A shop id parsed to 0 skips the lookup by id.
 */
#include "session/settings.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessary::session {

std::int64_t ParseShopID(std::string_view value) {
  auto id = text::ParseInt64(text::TrimASCIISpace(value));
  return id && *id > 0 ? *id : 0;
}

// The string and the shared pointer are taken by value so that the coroutine frame keeps them
// alive across each suspension.
boost::asio::awaitable<Result<CookieSettings>> LoadCookieSettings(std::shared_ptr<store::DB> db,
                                                                  std::string prefix,
                                                                  std::int64_t shopID) {
  std::int64_t shop = 0;
  std::int64_t group = 0;
  {
    store::Rows rows;
    if (shopID > 0) {
      std::vector<store::Param> params{shopID};
      auto r = co_await db->Query(
          fmt::format("SELECT id_shop, id_shop_group FROM {}shop WHERE id_shop = ? LIMIT 1",
                      prefix),
          std::move(params));
      if (!r)
        co_return Fail(r.error());
      rows = std::move(*r);
    }
    // Reached with no rows both when no id was given and when the given id matches no shop.
    if (rows.Empty()) {
      auto r = co_await db->Query(fmt::format(
          "SELECT id_shop, id_shop_group FROM {}shop ORDER BY id_shop LIMIT 1", prefix));
      if (!r)
        co_return Fail(r.error());
      rows = std::move(*r);
    }
    // With an empty shop table both ids stay 0, and only global configuration rows can match
    // below.
    if (!rows.Empty()) {
      shop = rows.Int64(0, "id_shop");
      group = rows.Int64(0, "id_shop_group");
    }
  }

  CookieSettings out;
  {
    auto rows = co_await db->Query(
        fmt::format("SELECT name, value, id_shop, id_shop_group FROM {}configuration "
                    "WHERE name IN ('PS_COOKIE_LIFETIME_FO', 'PS_COOKIE_SAMESITE')",
                    prefix));
    if (!rows)
      co_return Fail(rows.error());
    // Like PrestaShop's own lookup: the shop's value, else its group's, else the global one.
    int lifetimeRank = 0;
    int sameSiteRank = 0;
    std::optional<std::string> lifetime;
    std::optional<std::string> sameSite;
    for (std::size_t i = 0; i < rows->Size(); ++i) {
      const std::int64_t rowShop = rows->OptInt64(i, "id_shop").value_or(0);
      const std::int64_t rowGroup = rows->OptInt64(i, "id_shop_group").value_or(0);
      int rank = 0;
      // The shop column decides first. For shop 2 in group 1, a row (2, 1) ranks 3, (0, 1) ranks
      // 2, (0, 0) ranks 1, and (3, 1) ranks 0 despite the shared group.
      if (rowShop != 0) {
        rank = rowShop == shop ? 3 : 0;
      } else if (rowGroup != 0) {
        rank = rowGroup == group ? 2 : 0;
      } else {
        rank = 1;
      }
      const std::string* value = rows->Cell(i, "value");
      // A NULL value is skipped before ranking, so it cannot hide a value from a wider scope.
      if (rank == 0 || value == nullptr)
        continue;
      const std::string name = rows->String(i, "name");
      // Ranks make the result independent of row order; between equal ranks the first row stays.
      if (name == "PS_COOKIE_LIFETIME_FO" && rank > lifetimeRank) {
        lifetimeRank = rank;
        lifetime = *value;
      } else if (name == "PS_COOKIE_SAMESITE" && rank > sameSiteRank) {
        sameSiteRank = rank;
        sameSite = *value;
      }
    }
    out.LifetimeHours = parseCookieLifetime(lifetime);
    out.SameSite = parseSameSite(sameSite);
  }
  {
    std::vector<store::Param> params{shop};
    auto rows = co_await db->Query(
        fmt::format("SELECT physical_uri FROM {}shop_url WHERE id_shop = ? AND main = 1 "
                    "ORDER BY id_shop_url LIMIT 1",
                    prefix),
        std::move(params));
    if (!rows)
      co_return Fail(rows.error());
    // Without a main URL row, Path keeps its initial value.
    if (!rows->Empty())
      out.Path = cookiePathFromPhysicalURI(rows->String(0, "physical_uri"));
  }
  co_return out;
}

}  // namespace tessary::session

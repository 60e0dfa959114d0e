/*
 * Fills in the shop's name, contact details and image types, taking configured values first and
 * querying the database when a contact field is still empty. siteQuery sorts the rows from most to
 * least specific, and LoadSite keeps the first row it meets for a name. The two halves depend on
 * each other: changing the sort alone would change whose value wins.
 */
#include "app/site.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace tessary::app {

namespace {

// With the prefix "ps_", "%sshop" becomes "ps_shop"; a '%' not followed by 's' is copied as it
// stands.
std::string withPrefix(std::string_view sql, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out.append(prefix);
      ++i;
    } else {
      out.push_back(sql[i]);
    }
  }
  return out;
}

// Most specific first: the shop's own row, then its group's, then the global one.
std::string siteQuery(std::string_view prefix) {
  return withPrefix(
      "SELECT c.name AS name, c.value AS value FROM %sconfiguration c "
      "WHERE c.name IN ('PS_SHOP_NAME', 'PS_SHOP_EMAIL', 'PS_SHOP_PHONE') "
      "AND (c.id_shop = ? OR (c.id_shop IS NULL AND (c.id_shop_group IS NULL OR "
      "c.id_shop_group = (SELECT s.id_shop_group FROM %sshop s WHERE s.id_shop = ?)))) "
      "ORDER BY c.id_shop IS NULL, c.id_shop_group IS NULL, c.id_configuration",
      prefix);
}

}  // namespace

boost::asio::awaitable<Result<render::Site>> LoadSite(std::shared_ptr<store::DB> db,
                                                     config::Config cfg) {
  render::Site site;
  site.ShopName = cfg.ShopName;
  site.Email = cfg.ShopEmail;
  site.Phone = cfg.ShopPhone;
  site.ProductImageType = cfg.ProductImageType.empty() ? "large_default" : cfg.ProductImageType;
  site.CardImageType = cfg.CardImageType.empty() ? "home_default" : cfg.CardImageType;
  if (!site.ShopName.empty() && !site.Email.empty() && !site.Phone.empty())
    co_return site;

  const std::int64_t shopID = text::ParseInt64OrZero(cfg.PrestaShopShopID);
  const std::string sql = siteQuery(cfg.PrestaShopTablePrefix);
  // The shop id is bound twice: for the shop's own rows, and for the subquery that finds its
  // group.
  std::vector<store::Param> params{shopID, shopID};
  Result<store::Rows> rows = co_await db->Query(sql, std::move(params));
  if (!rows)
    co_return Fail(std::move(rows.error()));
  bool nameSeen = false, emailSeen = false, phoneSeen = false;
  for (std::size_t i = 0; i < rows->Size(); ++i) {
    const std::string name = rows->String(i, "name");
    const std::string value = rows->String(i, "value");
    // The first (most specific) row of each name decides, even when it is empty.
    auto take = [&value](bool& seen, std::string& field) {
      if (seen)
        return;
      seen = true;
      // A configured value stays, since the row only fills a field that is still empty.
      if (field.empty())
        field = value;
    };
    if (name == "PS_SHOP_NAME")
      take(nameSeen, site.ShopName);
    else if (name == "PS_SHOP_EMAIL")
      take(emailSeen, site.Email);
    else if (name == "PS_SHOP_PHONE")
      take(phoneSeen, site.Phone);
  }
  co_return site;
}

}  // namespace tessary::app

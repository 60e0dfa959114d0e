/*
 * Checks the catalog helpers that need no database: picking a locale option by id or code, and
 * building a menu tree from a table of items and a table of child ids. The inputs are built in
 * memory and passed in directly, so a failure points at the helper and not at a query.
 */
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/service.hpp"

namespace tessary::catalog {
namespace {

std::vector<LocaleOption> threeOptions() {
  return {
      {.ID = 4, .CurrencyID = 2, .Label = "Austria", .Code = "AT", .Meta = "USD"},
      {.ID = 2, .CurrencyID = 1, .Label = "Czechia", .Code = "CZ", .Meta = "CZK"},
      {.ID = 9, .CurrencyID = 1, .Label = "Germany", .Code = "DE", .Meta = "EUR"},
  };
}

// Id 0 and the unknown 77 both give the first option in list order, ID 4, not the lowest id.
// Without options the result is a blank one.
TEST(PickLocaleOption, ByID) {
  const auto options = threeOptions();
  const struct {
    std::int64_t id;
    std::int64_t want;
  } cases[] = {{2, 2}, {9, 9}, {0, 4}, {77, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(pickLocaleOptionByID(options, c.id).ID, c.want) << "id " << c.id;
  }
  const LocaleOption none = pickLocaleOptionByID({}, 2);
  EXPECT_EQ(none.ID, 0);
  EXPECT_EQ(none.Code, "");
}

TEST(PickLocaleOption, ByCode) {
  const auto options = threeOptions();
  // Codes are trimmed and compared without case, but as a whole: C and czk do not match CZ and
  // fall back to the first option.
  const struct {
    std::string code;
    std::int64_t want;
  } cases[] = {
      {"CZ", 2},
      {"cz", 2},
      {" de\t", 9},
      {"", 4},
      {"  ", 4},
      {"SK", 4},
      {"C", 4},
      {"czk", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickLocaleOptionByCode(options, c.code).ID, c.want) << "code '" << c.code << "'";
  }
}

TEST(PickLocaleOption, ByCodeWithoutOptionsMakesOneFromTheCode) {
  const LocaleOption made = pickLocaleOptionByCode({}, " sk ");
  EXPECT_EQ(made.ID, 0);
  EXPECT_EQ(made.CurrencyID, 0);
  EXPECT_EQ(made.Code, "SK");
  EXPECT_EQ(made.Label, "SK");
  EXPECT_EQ(made.Meta, "SK");

  const LocaleOption empty = pickLocaleOptionByCode({}, "  ");
  EXPECT_EQ(empty.Code, "");
  EXPECT_EQ(empty.Label, "");
  EXPECT_EQ(empty.Meta, "");
}

// "Name(child,child)" for a subtree, names only.
std::string shape(const MenuItem& item) {
  std::string out = item.Name;
  if (!item.Children.empty()) {
    out += '(';
    for (std::size_t i = 0; i < item.Children.size(); ++i) {
      out += (i == 0 ? "" : ",") + shape(item.Children[i]);
    }
    out += ')';
  }
  return out;
}

TEST(BuildMenuTree, FollowsChildListsAndSkipsUnknownIDs) {
  MenuItemsByID items;
  for (auto [id, parent, name] : std::vector<std::tuple<int, int, std::string>>{
           {3, 2, "Clothes"}, {4, 3, "Men"}, {5, 3, "Women"}, {6, 4, "Shirts"}}) {
    items[id] = MenuItem{.ID = id, .ParentID = parent, .Name = name};
  }
  // 42 is listed as a child but has no item; 4 is listed twice.
  const ChildIDsByParent children{{2, {3}}, {3, {5, 42, 4, 4}}, {4, {6}}};

  // Order comes from the child list, not from ids or names: 5, 42, 4, 4 becomes Women, Men, Men.
  // The unknown 42 is dropped and the repeated 4 brings its whole subtree again.
  const auto tree = buildMenuTree(3, items, children);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(shape(*tree), "Clothes(Women,Men(Shirts),Men(Shirts))");
  // An unknown id as the root gives no tree at all, while below a known root it is just left out.
  EXPECT_FALSE(buildMenuTree(42, items, children).has_value());
  // The tables are only read: building again gives the same tree.
  EXPECT_EQ(shape(*buildMenuTree(3, items, children)), shape(*tree));
  EXPECT_TRUE(items.at(3).Children.empty());
}

}  // namespace
}  // namespace tessary::catalog

// The layout: head, utility bar, pickers, brand mark, menu tree and desktop drop-downs, read back
// by parsing the page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/dom.hpp"
#include "render/pages.hpp"
#include "templates/drive.hpp"
#include "templates/layout.hpp"
#include "templates/layout_helpers.hpp"

namespace tessary::templates {
namespace {

using rendertest::Item;
using rendertest::Option;
using testdom::Node;
using testdom::Parse;

// Renders through a fresh engine with an empty asset manifest; the plain /dist/app.css and
// /dist/app.js links expected in HeadAndLanguage belong to that setup. A failed render is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and the body is
// returned regardless.
std::string productBody(const viewmodel::ProductPageData& data,
                        const render::Site& site = rendertest::TestSite()) {
  const auto engine = render::New(assets::Manifest{}, site);
  const auto r = rendertest::Render(engine, data);
  EXPECT_TRUE(r.result);
  return r.body;
}

// The returned pointer owns the whole tree. The Node references the tests take from it point into
// that tree, so the result has to be kept in a variable for as long as they are used.
std::unique_ptr<Node> productPage(const viewmodel::ProductPageData& data,
                                  const render::Site& site = rendertest::TestSite()) {
  return Parse(productBody(data, site));
}

// Keeps the order of `nodes`, so comparing the result with a list checks the order of the elements
// as well as their texts.
std::vector<std::string> texts(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes)
    out.push_back(n->Text());
  return out;
}

TEST(Layout, HeadAndLanguage) {
  struct Case {
    std::string code, lang;
  };
  // The language code is trimmed and lower-cased: " DE " becomes "de" and "pt-BR" becomes "pt-br".
  // A code that is empty or only whitespace falls back to "en".
  const Case cases[] = {{"EN", "en"}, {" DE ", "de"}, {"", "en"}, {" \t", "en"}, {"pt-BR", "pt-br"}};
  for (const auto& c : cases) {
    auto data = rendertest::Product();
    // Holds the characters that matter to HTML: angle brackets, both kinds of quote and an
    // ampersand. The parsed title equals this string only if it was escaped exactly once.
    data.Product.Name = "Shirt <\"Deluxe\"> & 'Co'";
    data.Locale.CurrentLanguage.Code = c.code;
    const auto doc = productPage(data);
    const auto& html = doc->OneTag("html");
    EXPECT_EQ(html.Attr("lang"), c.lang) << c.code;
    EXPECT_EQ(doc->OneTag("title").Text(), data.Product.Name);
    const auto metas = doc->ByTag("meta");
    // ASSERT ends the test here on a wrong count, before the indexing below could run past the end
    // of the vector.
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0]->Attr("charset"), "utf-8");
    EXPECT_EQ(metas[1]->Attr("name"), "viewport");
    EXPECT_EQ(metas[1]->Attr("content"), "width=device-width, initial-scale=1");
    EXPECT_EQ(doc->OneTag("link").Attr("href"), "/dist/app.css");
    EXPECT_EQ(doc->OneTag("script").Attr("src"), "/dist/app.js");
  }
}

TEST(Layout, UtilityBarContactLinksAndBrandMark) {
  struct Case {
    std::string name, email, phone;
    std::vector<std::string> hrefs;
    std::string brand;
  };
  // The tel: link drops the blanks but keeps a leading plus, so "+33 1 23 45 67 89" links to
  // "tel:+33123456789" while the visible text stays as typed. An empty email or phone leaves out
  // its link, and an empty shop name falls back to the built-in brand.
  const Case cases[] = {
      {"Maison <Test>", "hello@shop.example", "+33 1 23 45 67 89",
       {"mailto:hello@shop.example", "tel:+33123456789"}, "Maison <Test>"},
      {"", "", "", {}, "Orv ella"},
      {"Solo", "", "0800 123", {"tel:0800123"}, "Solo"},
      {"Solo", "a&b@shop.example", "", {"mailto:a&b@shop.example"}, "Solo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.email + "|" + c.phone);
    render::Site site = rendertest::TestSite();
    site.ShopName = c.name;
    site.Email = c.email;
    site.Phone = c.phone;
    const auto doc = productPage(rendertest::Product(), site);
    // The utility bar's container holds the contact links first, then the pickers.
    const auto& bar = *doc->OneClass("utility-bar").OneClass("site-container").Elements().at(0);
    // Guards the lookup above: the contact box must be there even when it has no links, as in the
    // second case. Otherwise the first element would be the pickers and the checks below would
    // look at the wrong box.
    EXPECT_FALSE(bar.HasClass("header-locale"));
    std::vector<std::string> hrefs;
    for (const auto* a : bar.ByTag("a"))
      hrefs.push_back(a->Attr("href"));
    // Comparing whole vectors fixes the order too: the email comes before the phone.
    EXPECT_EQ(hrefs, c.hrefs);
    for (const auto* a : bar.ByTag("a")) {
      const auto spans = a->ByTag("span");
      ASSERT_EQ(spans.size(), 2u);
      EXPECT_TRUE(spans[0]->HasClass("text-base"));
      // Either text is accepted because the order of the links was already settled by the
      // comparison of the hrefs.
      EXPECT_TRUE(spans[1]->Text() == c.email || spans[1]->Text() == c.phone);
    }
    const auto& brand = doc->OneClass("brand-mark");
    EXPECT_EQ(brand.tag, "a");
    EXPECT_EQ(brand.Attr("href"), "/");
    EXPECT_TRUE(brand.HasClass("shrink-0"));
    EXPECT_EQ(brand.Text(), c.brand);
    // A configured name goes into the strong part as a whole, with no accent element. Only the
    // fallback is split, with "Orv" strong and the rest in the accent.
    EXPECT_EQ(brand.OneClass("brand-mark__strong").Text(), c.name.empty() ? "Orv" : c.name);
    EXPECT_EQ(brand.ByClass("brand-mark__accent").size(), c.name.empty() ? 1u : 0u);
  }
}

TEST(Layout, PickersWhenTheShopHasLanguagesOrCountries) {
  struct Case {
    std::string name;
    bool languages, countries;
    std::size_t pickers, panels;
  };
  // One non-empty list is enough to bring in both pickers, but a picker gets a panel only from its
  // own list. With languages only, the market picker still shows its current value without a
  // panel, hence two pickers and one panel.
  const Case cases[] = {
      {"both", true, true, 2, 2},
      {"languages only", true, false, 2, 1},
      {"countries only", false, true, 2, 1},
      {"neither", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rendertest::Product();
    if (!c.languages)
      data.Locale.Languages.clear();
    if (!c.countries)
      data.Locale.Countries.clear();
    const auto doc = productPage(data);
    EXPECT_EQ(doc->ByClass("header-locale").size(), c.pickers > 0 ? 1u : 0u);
    const auto pickers = doc->ByClass("locale-picker");
    ASSERT_EQ(pickers.size(), c.pickers);
    EXPECT_EQ(doc->ByClass("locale-picker__panel").size(), c.panels);
    if (c.pickers == 2) {
      // Market first, then language; each summary shows the current option.
      EXPECT_EQ(pickers[0]->OneClass("locale-picker__value").Text(), "France");
      EXPECT_EQ(pickers[1]->OneClass("locale-picker__value").Text(), "English");
    }
  }
}

// Fixes the title to "Market" and awaits the component, so that Drive has a single root task. The
// coroutine keeps references to its arguments, not copies; the caller's writer, current option and
// list must outlive the whole run.
render::Task picker(render::Html& w,
                    const catalog::LocaleOption& current,
                    const std::vector<catalog::LocaleOption>& options,
                    bool navigable) {
  co_await LocalePicker(w, "Market", current, options, navigable);
}

TEST(Layout, LocalePickerOptions) {
  // The rows differ in what they lack: meta, code, URL or several of these. Two rows have id 0,
  // which must not be taken for a match with a current option whose id is also 0.
  const std::vector<catalog::LocaleOption> options = {
      Option(8, "France", "FR", "EUR", "/en/1-x?market=8:FR:1"),
      Option(6, "Spain", "ES", "", "/en/1-x?market=6:ES:1"),
      Option(0, "Nowhere", "", "", "/en/1-x?market=0::1"),
      Option(21, "United States", "US", "USD", ""),  // no URL: plain text
      Option(0, "Unnamed", "", "", ""),
      Option(5, "Spoof", "javascript", "", "javascript:alert(1)"),
  };
  // `summary` and `code` are the texts expected in the closed picker; `active` runs parallel to
  // `options`, one flag for each row.
  struct Case {
    std::string name;
    catalog::LocaleOption current;
    std::string summary, code;
    std::vector<bool> active;
  };
  // The first case matches on id 8 although its code "XX" fits no row. The second has an unknown
  // id, so its code "US" selects the fourth row, and its empty label makes the summary fall back
  // to the title. The last two match nothing: an id of 0 and an empty code are no keys, and "es"
  // differs from "ES".
  const Case cases[] = {
      {"by id", Option(8, "France", "XX", "", ""), "France", "XX",
       {true, false, false, false, false, false}},
      {"by code", Option(99, "", "US", "", ""), "Market", "US",
       {false, false, false, true, false, false}},
      {"id 0 and empty code match nothing", Option(0, "", "", "", ""), "Market", "",
       {false, false, false, false, false, false}},
      {"code is case-sensitive", Option(0, "Spain", "es", "", ""), "Spain", "es",
       {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out =
        templatetest::Drive([&](render::Html& w) { return picker(w, c.current, options, true); });
    const auto doc = Parse(out.html);
    const auto& details = doc->OneTag("details");
    EXPECT_EQ(details.Attr("class"), "locale-picker");
    const auto& summary = details.OneTag("summary");
    EXPECT_EQ(summary.OneClass("locale-picker__value").Text(), c.summary);
    // An empty code leaves the element out altogether; it is not rendered empty.
    EXPECT_EQ(summary.ByClass("locale-picker__code").size(), c.code.empty() ? 0u : 1u);
    if (!c.code.empty()) {
      EXPECT_EQ(summary.OneClass("locale-picker__code").Text(), c.code);
    }
    EXPECT_EQ(summary.OneClass("locale-picker__chevron").Text(), "⌄");
    EXPECT_EQ(details.OneClass("locale-picker__title").Text(), "Market");
    const auto items = details.OneTag("ul").Elements();
    // The loop below reads `options` and `active` at the same index as the items, so the counts
    // must agree first.
    ASSERT_EQ(items.size(), options.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Node& item = *items[i]->Elements().at(0);
      EXPECT_TRUE(item.HasClass("locale-picker__item")) << i;
      EXPECT_EQ(item.HasClass("locale-picker__item--active"), c.active[i]) << i;
      const bool link = !options[i].URL.empty();
      EXPECT_EQ(item.tag, link ? "a" : "span") << i;
      if (link) {
        // An option with a script URL is still rendered as a link, but its target is replaced by
        // the inert URL. The other links keep their href unchanged, including the query.
        EXPECT_EQ(item.Attr("href"), options[i].URL == "javascript:alert(1)"
                                         ? std::string(render::kInertURL)
                                         : options[i].URL);
      }
      EXPECT_EQ(item.Elements().at(0)->Text(), options[i].Label) << i;
    }
    // Meta, else the code for links; only the meta for plain text.
    const auto metas = texts(details.ByClass("locale-picker__item-meta"));
    // Every option has a meta element, even when the text is empty, so the six entries line up
    // with the six options. Spain has no meta and shows "ES"; Unnamed has nothing to show; Spoof
    // shows its code because it is a link.
    EXPECT_EQ(metas, (std::vector<std::string>{"EUR", "ES", "", "USD", "", "javascript"}));
  }
  // Not navigable: every option is plain text, and shows no code.
  const auto out = templatetest::Drive(
      [&](render::Html& w) { return picker(w, options[0], options, false); });
  const auto doc = Parse(out.html);
  // The same list without links: Spain and Spoof lose the code they showed above, because the
  // fallback to the code applies to links only, while France and United States keep their meta.
  EXPECT_TRUE(doc->ByTag("a").empty());
  EXPECT_EQ(texts(doc->ByClass("locale-picker__item-meta")),
            (std::vector<std::string>{"EUR", "", "", "USD", "", ""}));
}

TEST(Layout, EmptyMenuLeavesOutTheNavigationButKeepsTheToggle) {
  auto data = rendertest::Product();
  data.Menu.clear();
  const auto doc = productPage(data);
  // With no menu entries the whole nav is absent, not just empty, so neither the id nor the tag
  // may be found.
  EXPECT_EQ(doc->ByID("site-menu"), nullptr);
  EXPECT_TRUE(doc->ByTag("nav").empty());
  const auto& toggle = doc->OneClass("menu-toggle");
  // The button's attributes do not depend on the menu: it names "site-menu" even on a page where
  // no element has that id.
  EXPECT_EQ(toggle.Attr("aria-controls"), "site-menu");
  EXPECT_EQ(toggle.Attr("aria-expanded"), "false");
  EXPECT_TRUE(toggle.IsBare("data-menu-toggle"));
  EXPECT_EQ(toggle.Attr("type"), "button");
  EXPECT_EQ(toggle.Text(), "Menu");
  EXPECT_EQ(toggle.parent->Attr("class"), "ml-auto flex items-center gap-3 lg:hidden");
  // The header's icons are there either way.
  const auto icons = doc->OneClass("header-actions").ByClass("nav-icon");
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0]->Attr("aria-label"), "Search");
  EXPECT_EQ(icons[1]->Attr("aria-label"), "Cart");
}

TEST(Layout, MobileTreeToFullDepth) {
  auto data = rendertest::Product();
  // Four levels: only depth-0 items with children get the "+" marker.
  data.Menu = {Item(3, "Clothes", {Item(4, "Men", {Item(5, "Shirts", {Item(7, "Linen")})})}),
               Item(9, "Art")};
  const auto doc = productPage(data);
  const auto& nav = *doc->ByID("site-menu");
  EXPECT_EQ(nav.tag, "nav");
  EXPECT_TRUE(nav.IsBare("data-menu-panel"));
  EXPECT_EQ(nav.Attr("class"),
            "menu-panel hidden basis-full lg:ml-10 lg:flex lg:min-w-0 lg:flex-1 lg:basis-auto "
            "lg:items-center lg:justify-center");
  // The mobile tree is the first child of the nav. The lookups below stay inside it because the
  // page shows the same categories again in the desktop bar, which would add to the counts.
  const auto& mobile = *nav.Elements().at(0);
  EXPECT_EQ(mobile.Attr("class"), "w-full lg:hidden");
  const auto lists = mobile.ByTag("ul");
  // The lists nest one inside the other: the top list with Clothes and Art, then those holding
  // Men, Shirts and Linen. Document order therefore equals depth, and lists[d] is the list at
  // depth d.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0]->Attr("class"), menuListClass(0));
  // Depths 2 and 3 are styled like depth 1; only the top list has a class of its own.
  for (std::size_t d = 1; d < 4; ++d)
    EXPECT_EQ(lists[d]->Attr("class"), menuListClass(1)) << d;
  const auto links = mobile.ByTag("a");
  // Links come depth first: Clothes, Men, Shirts, Linen, Art. Art is a top entry but comes last.
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0]->Attr("class"), menuLinkClass(0));
  EXPECT_EQ(links[1]->Attr("class"), menuLinkClass(1));
  EXPECT_EQ(links[0]->Attr("href"), "/en/3-cat");
  // Counts the spans in each link, since the marker is the only span there. Men and Shirts have
  // children but sit below the top, and Art is at the top without children, so Clothes alone has
  // one.
  std::vector<std::size_t> markers;
  for (const auto* a : links)
    markers.push_back(a->ByTag("span").size());
  EXPECT_EQ(markers, (std::vector<std::size_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(links[0]->OneTag("span").Text(), "+");
  for (const auto* li : mobile.ByTag("li"))
    EXPECT_EQ(li->Attr("class"), "min-w-0");
}

TEST(Layout, DesktopBarAndDropDowns) {
  auto data = rendertest::Product();
  // Three kinds of top entry: one with a normal id, one with id 0, which changes the panel's id,
  // and one without children, which gets no panel. The quotes in the first name also end up in an
  // aria-label, where escaping matters.
  data.Menu = {
      Item(12, "Clothes \"new\"", {Item(4, "Men", {Item(5, "Shirts"), Item(8, "Coats")}),
                                   Item(6, "Women")}),
      Item(0, "Odd", {Item(40, "Child")}),
      Item(9, "Art"),
  };
  const auto doc = productPage(data);
  const auto& bar = doc->OneClass("desktop-nav");
  EXPECT_EQ(bar.parent->Attr("class"), "hidden w-full lg:block");
  const auto entries = bar.Elements();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->Attr("class"), "desktop-nav__entry desktop-nav__entry--has-children");
  EXPECT_EQ(entries[2]->Attr("class"), "desktop-nav__entry");
  // A top category without children is a plain link.
  const auto& plain = entries[2]->OneTag("a");
  EXPECT_EQ(plain.Attr("class"), "desktop-nav__link");
  EXPECT_FALSE(plain.Has("data-mega-trigger"));

  // Expected panel ids for the first two entries. The category with id 0 gets the bare prefix with
  // no number after it.
  const std::vector<std::string> ids = {"mega-menu-panel-12", "mega-menu-panel"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    const Node& entry = *entries[i];
    const auto& link = entry.OneClass("desktop-nav__link");
    const auto& toggle = entry.OneClass("desktop-nav__toggle");
    const std::string label = "Open " + data.Menu[i].Name + " submenu";
    // The link and the arrow button both open the panel, so they must carry the same set of
    // attributes. Their target must equal the id of the panel checked further down.
    for (const Node* t : {&link, &toggle}) {
      EXPECT_EQ(t->Attr("aria-label"), label);
      EXPECT_EQ(t->Attr("aria-expanded"), "false");
      EXPECT_EQ(t->Attr("aria-controls"), ids[i]);
      EXPECT_EQ(t->Attr("data-mega-target"), ids[i]);
      EXPECT_TRUE(t->IsBare("data-mega-trigger"));
    }
    EXPECT_EQ(link.Text(), data.Menu[i].Name);
    EXPECT_EQ(toggle.Attr("type"), "button");
    EXPECT_EQ(toggle.Text(), "⌄");
    EXPECT_EQ(link.parent->Attr("class"), "desktop-nav__item");
    const auto& panel = entry.OneClass("mega-menu");
    EXPECT_EQ(panel.Attr("class"), "mega-menu hidden");
    EXPECT_EQ(panel.Attr("id"), ids[i]);
    EXPECT_TRUE(panel.IsBare("data-mega-menu"));
    const auto& all = panel.OneClass("mega-menu__all-link");
    // The panel's first link repeats the top category itself, so its own page stays reachable from
    // the open menu.
    EXPECT_EQ(all.Attr("href"), data.Menu[i].URL);
    EXPECT_EQ(all.Text(), data.Menu[i].Name);
  }
  // Columns: one with children lists them, one without has "View all" to itself.
  const auto columns = entries[0]->ByClass("mega-menu__column");
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0]->OneClass("mega-menu__heading").Text(), "Men");
  // The lookup covers the whole column, so the exact list also proves that a column with children
  // has no "View all" link.
  EXPECT_EQ(texts(columns[0]->ByClass("mega-menu__link")),
            (std::vector<std::string>{"Shirts", "Coats"}));
  EXPECT_EQ(columns[0]->OneTag("ul").Attr("class"), "space-y-3");
  EXPECT_EQ(columns[1]->OneClass("mega-menu__heading").Text(), "Women");
  // Women has no children, so its only link is "View all", leading to the category's own page.
  const auto& viewAll = columns[1]->OneClass("mega-menu__link");
  EXPECT_EQ(viewAll.Text(), "View all");
  EXPECT_EQ(viewAll.Attr("href"), "/en/6-cat");
  // The quotes of the name are escaped in the markup itself.
  const std::string body = productBody(data);
  // This needs the raw body, because parsing turns &#34; back into a quote and would hide the
  // difference.
  EXPECT_NE(body.find("aria-label=\"Open Clothes &#34;new&#34; submenu\""), std::string::npos);
  // The name must not appear with bare quotes anywhere in the page, whether in text or in an
  // attribute.
  EXPECT_EQ(body.find("Clothes \"new\""), std::string::npos);
}

TEST(Layout, HelperFunctions) {
  EXPECT_EQ(menuPanelID(12).View(), "mega-menu-panel-12");
  // Zero and negative ids both give the bare prefix, so such categories would share one panel id.
  EXPECT_EQ(menuPanelID(0).View(), "mega-menu-panel");
  EXPECT_EQ(menuPanelID(-4).View(), "mega-menu-panel");
  // The largest signed 64-bit value has 19 digits, the longest number that can follow the prefix.
  EXPECT_EQ(menuPanelID(9223372036854775807).View(), "mega-menu-panel-9223372036854775807");
  // Each digit of the image id becomes a directory and the full id starts the file name: 123 gives
  // 1/2/3/ and then "123-". The caller appends the image type and extension.
  EXPECT_EQ(imagePathPrefix(123).View(), "/img/p/1/2/3/123-");
  EXPECT_EQ(imagePathPrefix(7).View(), "/img/p/7/7-");
  // The longest possible prefix: 7 characters for "/img/p/", 38 for the 19 digits with their
  // slashes and 20 for the id with its dash, 65 in all.
  EXPECT_EQ(imagePathPrefix(9223372036854775807).View(),
            "/img/p/9/2/2/3/3/7/2/0/3/6/8/5/4/7/7/5/8/0/7/9223372036854775807-");
  EXPECT_EQ(desktopNavLinkClass(), "desktop-nav__link");
  EXPECT_EQ(menuItemClass(3, true), "min-w-0");
}

TEST(Layout, CancelledComponentsWriteNothing) {
  rendertest::CancellableContext ctx;
  // Set before anything runs, so the components meet a cancelled request from their very first
  // step.
  ctx.cancelled = true;
  // Kept in locals because the lambdas below capture them by reference and run only later, inside
  // Drive.
  const auto menu = rendertest::Product().Menu;
  const auto locale = rendertest::TwoLanguagesThreeMarkets();
  const std::vector<std::function<render::Task(render::Html&)>> components = {
      [&](render::Html& w) { return MenuTree(w, menu, 0); },
      [&](render::Html& w) { return MegaMenuBar(w, menu); },
      [&](render::Html& w) { return MegaMenu(w, 3, "/x", "X", menu[0].Children); },
      [&](render::Html& w) {
        return LocalePicker(w, "Language", locale.CurrentLanguage, locale.Languages, true);
      },
  };
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The buffer size repeats Drive's default; it is spelled out only to reach the context
    // parameter after it.
    const auto out = templatetest::Drive(components[i], 4096, &ctx);
    EXPECT_EQ(out.html, "") << i;
    // Cancellation is reported through the writer's failure and not as an exception, which Drive
    // would rethrow. ASSERT protects the dereference on the next line.
    ASSERT_TRUE(out.failure.has_value()) << i;
    EXPECT_EQ(out.failure->Message(), "request cancelled");
  }
}

}  // namespace
}  // namespace tessary::templates

/*
 * Writes the HTML around a page body in the order of the co_await statements, so moving one of
 * them moves its markup. Layout opens the document and the header, awaits the pickers and menus,
 * then the body it was given, and closes the last tags. A menu that is not empty is written twice
 * from the same items: MenuTree nests them for small screens, and MegaMenuBar, with MegaMenu, lays
 * them out for wide ones. The components declared in the header ask w.Enter() before opening a tag
 * and write nothing when it returns false.
 */
#include "templates/layout.hpp"

#include "templates/layout_helpers.hpp"

namespace tessary::templates {

using render::Html;
using render::Raw;
using render::Task;
using render::Text;
using render::URL;

namespace {

// Only these four characters are dropped from a phone number; dots, hyphens and brackets stay in
// the tel link.
bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The contact links of the utility bar; a link whose value the shop does not have is left out.
Task contactLinks(Html& w, const render::Site& site) {
  co_await w.Put("<div class=\"flex flex-wrap items-center gap-x-5 gap-y-1\">");
  if (!site.Email.empty()) {
    // The mailto scheme is always allowed, so sanitising cannot change this value.
    co_await w.Put("<a class=\"inline-flex items-center gap-1.5 transition hover:text-amber-300\" "
                   "href=\"mailto:",
                   Text(site.Email), "\"><span class=\"text-base\">✉</span> <span>",
                   Text(site.Email), "</span></a>");
  }
  // The separating blank is written only between two links, so a single link has none before or
  // after it.
  if (!site.Email.empty() && !site.Phone.empty())
    co_await w.Put(" ");
  if (!site.Phone.empty()) {
    co_await w.Put("<a class=\"inline-flex items-center gap-1.5 transition hover:text-amber-300\" "
                   "href=\"tel:");
    // The number without blanks, one blank-free group at a time.
    std::string_view rest = site.Phone;
    // "+33 1 23" is written as "+33", "1" and "23", which join to "+33123". Each pass removes at
    // least one character, because a first character that is not blank moves the first scan and a
    // blank one moves the second, so the loop ends.
    while (!rest.empty()) {
      std::size_t n = 0;
      while (n < rest.size() && !isBlank(rest[n]))
        ++n;
      // n is 0 when the number starts with blanks; that pass writes nothing and only skips them.
      if (n > 0)
        co_await w.Put(Text(rest.substr(0, n)));
      while (n < rest.size() && isBlank(rest[n]))
        ++n;
      rest.remove_prefix(n);
    }
    // The visible text keeps the number as it was entered, with its blanks.
    co_await w.Put("\"><span class=\"text-base\">☎</span> <span>", Text(site.Phone),
                   "</span></a>");
  }
  co_await w.Put("</div>");
}

// A given shop name goes whole into the strong span; the accent span belongs to the built-in name
// only.
Task brandMark(Html& w, const render::Site& site) {
  co_await w.Put("<a class=\"brand-mark shrink-0\" href=\"/\">");
  if (site.ShopName.empty())
    co_await w.Put("<span class=\"brand-mark__strong\">Orv</span> "
                   "<span class=\"brand-mark__accent\">ella</span>");
  else
    co_await w.Put("<span class=\"brand-mark__strong\">", Text(site.ShopName), "</span>");
  co_await w.Put("</a>");
}

}  // namespace

// Locale and Site are dereferenced without a check, so the caller has to set both, although their
// default is null. The page comes out in the right order only if body does no writing before it is
// awaited below.
Task Layout(Html& w, const LayoutInput& in, Task body) {
  if (!w.Enter())
    co_return;
  // A named local, because View() points into its buffer and the text must outlive the awaited
  // write.
  const FixedText lang = pageLanguage(*in.Locale);
  co_await w.Put("<!doctype html><html lang=\"", Text(lang.View()),
                 "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                 "content=\"width=device-width, initial-scale=1\"><title>",
                 Text(in.Title), "</title><link rel=\"stylesheet\" href=\"", URL(in.CSSPath),
                 "\"><script type=\"module\" src=\"", Text(in.JSPath),
                 "\" defer></script>"
                 // Without the script the small-screen menu cannot be opened: show it instead.
                 "<noscript><style>@media (max-width:63.99rem){.menu-panel.hidden{display:block}}"
                 "</style></noscript></head>"
                 "<body class=\"min-h-screen bg-stone-100 text-stone-900 antialiased\">"
                 "<header class=\"site-header\"><div class=\"utility-bar\">"
                 "<div class=\"site-container flex flex-wrap items-center justify-between "
                 "gap-x-6 gap-y-2 py-2 text-xs\">");
  co_await contactLinks(w, *in.Site);
  // One non-empty list is enough to show both pickers. The one whose list is empty then has a
  // summary but no panel.
  if (hasHeaderLocale(*in.Locale)) {
    co_await w.Put("<div class=\"header-locale\">");
    co_await LocalePicker(w, "Market", in.Locale->CurrentCountry, in.Locale->Countries, true);
    co_await LocalePicker(w, "Language", in.Locale->CurrentLanguage, in.Locale->Languages, true);
    co_await w.Put("</div>");
  }
  co_await w.Put("</div></div><div class=\"main-nav\"><div class=\"site-container header-bar\">");
  co_await brandMark(w, *in.Site);
  co_await w.Put("<div class=\"ml-auto flex items-center gap-3 lg:hidden\">"
                 "<button class=\"menu-toggle\" type=\"button\" aria-expanded=\"false\" "
                 "aria-controls=\"site-menu\" data-menu-toggle>Menu</button></div>");
  if (!in.Menu.empty()) {
    // One nav holds both menus and the stylesheet shows one of them: the first div disappears from
    // the lg breakpoint up, the second appears there. On the nav itself lg:flex overrides "hidden"
    // on wide screens, so the toggle matters only on small ones.
    co_await w.Put("<nav id=\"site-menu\" data-menu-panel class=\"menu-panel hidden basis-full "
                   "lg:ml-10 lg:flex lg:min-w-0 lg:flex-1 lg:basis-auto lg:items-center "
                   "lg:justify-center\" aria-label=\"Categories\"><div class=\"w-full lg:hidden\">");
    // Depth 0 marks the top categories, which get their own list and link classes and the "+"
    // sign.
    co_await MenuTree(w, in.Menu, 0);
    co_await w.Put("</div><div class=\"hidden w-full lg:block\">");
    co_await MegaMenuBar(w, in.Menu);
    co_await w.Put("</div></nav>");
  }
  co_await w.Put("<div class=\"header-actions\"><a class=\"nav-icon\" href=\"#\" "
                 "aria-label=\"Search\">⌕</a> <a class=\"nav-icon\" href=\"#\" "
                 "aria-label=\"Cart\">🛒</a></div></div></div></header>");
  // The header is closed by now and the body element still open, so the page content lands between
  // them.
  co_await body;
  co_await w.Put("</body></html>");
}

// Works without script, since the browser opens and closes a details element itself. With
// navigable false, options are written as plain text even when they have a URL.
Task LocalePicker(Html& w,
                  std::string_view title,
                  const catalog::LocaleOption& current,
                  std::span<const catalog::LocaleOption> options,
                  bool navigable) {
  if (!w.Enter())
    co_return;
  // Without a current label the title stands in, so the summary is never left without text when a
  // title is given: no current country shows "Market".
  const std::string_view value = current.Label.empty() ? title : std::string_view(current.Label);
  co_await w.Put("<details class=\"locale-picker\"><summary class=\"locale-picker__summary\">"
                 "<span class=\"locale-picker__value\">",
                 Text(value), "</span> ");
  if (!current.Code.empty())
    co_await w.Put("<span class=\"locale-picker__code\">", Text(current.Code), "</span> ");
  co_await w.Put("<span class=\"locale-picker__chevron\">⌄</span></summary> ");
  // Without options the whole panel is left out, title included, and only the summary remains.
  if (!options.empty()) {
    co_await w.Put("<div class=\"locale-picker__panel\"><p class=\"locale-picker__title\">",
                   Text(title), "</p><ul class=\"space-y-1\">");
    for (const auto& option : options) {
      const auto cls = localeOptionClass(option, current);
      // An option with no URL becomes a span, so there is no link with an empty target.
      if (navigable && !option.URL.empty()) {
        // Only links fall back to the code when Meta is empty; the span branch writes Meta as it
        // is.
        const std::string_view meta = !option.Meta.empty() ? std::string_view(option.Meta)
                                                           : std::string_view(option.Code);
        co_await w.Put("<li><a class=\"", Raw(cls), "\" href=\"", URL(option.URL), "\"><span>",
                       Text(option.Label), "</span> <span class=\"locale-picker__item-meta\">",
                       Text(meta), "</span></a></li>");
      } else {
        co_await w.Put("<li><span class=\"", Raw(cls), "\"><span>", Text(option.Label),
                       "</span> <span class=\"locale-picker__item-meta\">", Text(option.Meta),
                       "</span></span></li>");
      }
    }
    co_await w.Put("</ul></div>");
  }
  co_await w.Put("</details>");
}

// Calls itself for each item with children, one level deeper each time. The child list is written
// inside the parent's li, after its link, which is what makes the nesting valid HTML.
Task MenuTree(Html& w, std::span<const catalog::MenuItem> items, int depth) {
  if (!w.Enter())
    co_return;
  co_await w.Put("<ul class=\"", Raw(menuListClass(depth)), "\">");
  for (const auto& item : items) {
    const bool hasChildren = !item.Children.empty();
    co_await w.Put("<li class=\"", Raw(menuItemClass(depth, hasChildren)), "\"><a class=\"",
                   Raw(menuLinkClass(depth)), "\" href=\"", URL(item.URL), "\">",
                   Text(item.Name), " ");
    // Only top categories with children are marked; deeper levels show theirs by indentation
    // alone.
    if (depth == 0 && hasChildren)
      co_await w.Put("<span class=\"text-xs text-amber-500/70\">+</span>");
    co_await w.Put("</a> ");
    // The recursion ends at items without children, so no empty ul is written below a leaf.
    if (hasChildren)
      co_await MenuTree(w, item.Children, depth + 1);
    co_await w.Put("</li>");
  }
  co_await w.Put("</ul>");
}

// An item without children is a plain link. One with children gets a link and a button, both
// triggers for the same panel, and the panel itself inside the same li.
Task MegaMenuBar(Html& w, std::span<const catalog::MenuItem> items) {
  if (!w.Enter())
    co_return;
  co_await w.Put("<ul class=\"desktop-nav\">");
  for (const auto& item : items) {
    const bool hasChildren = !item.Children.empty();
    co_await w.Put("<li class=\"", Raw(desktopNavItemClass(hasChildren)), "\">");
    if (!hasChildren) {
      co_await w.Put("<a class=\"", Raw(desktopNavLinkClass()), "\" href=\"", URL(item.URL),
                     "\">", Text(item.Name), "</a> ");
    } else {
      // MegaMenu computes the id again from the same item.ID, and the two must agree: item 42
      // gives "mega-menu-panel-42" in the triggers' data-mega-target and as the id of the panel.
      // Changing only one side would leave the triggers without a panel.
      const FixedText panel = menuPanelID(item.ID);
      co_await w.Put("<div class=\"desktop-nav__item\"><a class=\"", Raw(desktopNavLinkClass()),
                     "\" href=\"", URL(item.URL), "\" aria-label=\"Open ", Text(item.Name),
                     " submenu\" aria-expanded=\"false\" aria-controls=\"", Text(panel.View()),
                     "\" data-mega-trigger data-mega-target=\"", Text(panel.View()), "\">",
                     Text(item.Name),
                     "</a> <button class=\"desktop-nav__toggle\" type=\"button\" "
                     "aria-label=\"Open ",
                     Text(item.Name), " submenu\" aria-expanded=\"false\" aria-controls=\"",
                     Text(panel.View()), "\" data-mega-target=\"", Text(panel.View()),
                     "\" data-mega-trigger>⌄</button></div>");
      co_await MegaMenu(w, item.ID, item.URL, item.Name, item.Children);
    }
    co_await w.Put("</li>");
  }
  co_await w.Put("</ul>");
}

// Shows two levels below the top category, columns and their children. Anything deeper appears
// only in MenuTree.
Task MegaMenu(Html& w,
              std::int64_t id,
              std::string_view href,
              std::string_view label,
              std::span<const catalog::MenuItem> columns) {
  if (!w.Enter())
    co_return;
  const FixedText panel = menuPanelID(id);
  co_await w.Put("<div class=\"mega-menu hidden\" id=\"", Text(panel.View()),
                 "\" data-mega-menu><div class=\"mega-menu__grid\">");
  for (const auto& column : columns) {
    co_await w.Put("<div class=\"mega-menu__column\"><a class=\"mega-menu__heading\" href=\"",
                   URL(column.URL), "\">", Text(column.Name), "</a> ");
    if (!column.Children.empty()) {
      co_await w.Put("<ul class=\"space-y-3\">");
      for (const auto& child : column.Children)
        co_await w.Put("<li><a class=\"mega-menu__link\" href=\"", URL(child.URL), "\">",
                       Text(child.Name), "</a></li>");
      co_await w.Put("</ul>");
    } else {
      // A column without children links to its own category, so that there is something under its
      // heading.
      co_await w.Put("<a class=\"mega-menu__link\" href=\"", URL(column.URL), "\">View all</a>");
    }
    co_await w.Put("</div>");
  }
  // The last link leads to the top category itself, whose entry in the bar is a trigger for this
  // panel.
  co_await w.Put("<div class=\"mega-menu__all\"><a class=\"mega-menu__all-link\" href=\"",
                 URL(href), "\">", Text(label), "</a></div></div></div>");
}

}  // namespace tessary::templates

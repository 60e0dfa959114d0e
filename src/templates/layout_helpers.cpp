/*
 * Chooses the CSS classes for the menus and pickers and builds short texts in FixedText buffers.
 * The class functions return views of literals, which stay valid for the whole run, while a
 * FixedText owns its characters, so a view of it is good only as long as the object lives.
 */
#include "templates/layout_helpers.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessary::templates {

FixedText pageLanguage(const catalog::HeaderLocaleData& locale) {
  const std::string_view code = text::TrimASCIISpace(locale.CurrentLanguage.Code);
  FixedText out;
  // The length check keeps the loop below inside the 96 bytes. A code of exactly 96 still fits, as
  // View() goes by size and needs no terminator.
  if (code.empty() || code.size() > out.data.size()) {
    // A code longer than any language tag is not one; the page is then marked English too.
    out.data[0] = 'e';
    out.data[1] = 'n';
    out.size = 2;
    return out;
  }
  // " pt-BR " has been trimmed to five characters and comes out as "pt-br".
  for (const char c : code)
    out.data[out.size++] = text::ToLowerASCII(c);
  return out;
}

bool hasHeaderLocale(const catalog::HeaderLocaleData& locale) noexcept {
  return !locale.Languages.empty() || !locale.Countries.empty();
}

std::string_view localeOptionClass(const catalog::LocaleOption& option,
                                   const catalog::LocaleOption& current) noexcept {
  // Zero ids and empty codes never match, otherwise options lacking both would all be marked
  // active when the current one lacks them too. Either match is enough.
  const bool active = (option.ID != 0 && option.ID == current.ID) ||
                      (!option.Code.empty() && option.Code == current.Code);
  return active ? "locale-picker__item locale-picker__item--active" : "locale-picker__item";
}

FixedText menuPanelID(std::int64_t id) noexcept {
  FixedText out;
  const auto r = id > 0 ? fmt::format_to_n(out.data.data(), out.data.size(), "mega-menu-panel-{}", id)
                        : fmt::format_to_n(out.data.data(), out.data.size(), "mega-menu-panel");
  // r.size is the full length even if the text had been cut. It cannot be here: 16 characters of
  // prefix and at most 19 digits make 35 of 96.
  out.size = r.size;
  return out;
}

// Every level below the top shares one class; the indent grows because each nested list adds its
// own padding.
std::string_view menuListClass(int depth) noexcept {
  return depth == 0 ? "flex min-w-0 flex-col gap-2 text-sm"
                    : "mt-2 space-y-2 border-l border-stone-200 pl-4 text-sm";
}

std::string_view menuLinkClass(int depth) noexcept {
  return depth == 0 ? "inline-flex items-center gap-2 px-2 py-2 text-[1.02rem] font-medium "
                      "text-stone-900 transition hover:text-amber-600"
                    : "inline-flex items-center gap-2 text-stone-700 transition hover:text-amber-600";
}

std::string_view menuItemClass(int /*depth*/, bool /*hasChildren*/) noexcept {
  return "min-w-0";
}

std::string_view desktopNavItemClass(bool hasChildren) noexcept {
  return hasChildren ? "desktop-nav__entry desktop-nav__entry--has-children"
                     : "desktop-nav__entry";
}

std::string_view desktopNavLinkClass() noexcept {
  return "desktop-nav__link";
}

// The longest id has 19 digits, which takes 7 + 38 + 19 + 1 = 65 of the 96 bytes, so the writes
// need no bounds check. The page code calls this only for ids above 0, so no minus sign becomes a
// folder.
FixedText imagePathPrefix(std::int64_t id) noexcept {
  FixedText out;
  char digits[24];
  const auto d = fmt::format_to_n(digits, sizeof digits, "{}", id);
  auto put = [&out](std::string_view s) {
    for (const char c : s)
      out.data[out.size++] = c;
  };
  put("/img/p/");
  for (std::size_t i = 0; i < d.size; ++i) {
    out.data[out.size++] = digits[i];
    out.data[out.size++] = '/';
  }
  put(std::string_view(digits, d.size));
  put("-");
  return out;
}

}  // namespace tessary::templates

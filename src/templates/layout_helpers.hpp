#pragma once

// The small pure class and id functions of the layout. Every class is a literal here, so the
// stylesheet build finds it by scanning this source.

#include <array>
#include <cstdint>
#include <string_view>

#include "catalog/service.hpp"

namespace tessary::templates {

/// An id or path built into a fixed buffer, so writing it allocates nothing.
struct FixedText {
  std::array<char, 96> data{};
  std::size_t size = 0;
  [[nodiscard]] std::string_view View() const noexcept { return {data.data(), size}; }
};

/// The current language's code trimmed and lower-cased; "en" when that is empty.
[[nodiscard]] FixedText pageLanguage(const catalog::HeaderLocaleData& locale);
[[nodiscard]] bool hasHeaderLocale(const catalog::HeaderLocaleData& locale) noexcept;
[[nodiscard]] std::string_view localeOptionClass(const catalog::LocaleOption& option,
                                                 const catalog::LocaleOption& current) noexcept;
/// "mega-menu-panel-<id>" for an id above 0, else "mega-menu-panel".
[[nodiscard]] FixedText menuPanelID(std::int64_t id) noexcept;
[[nodiscard]] std::string_view menuListClass(int depth) noexcept;
[[nodiscard]] std::string_view menuLinkClass(int depth) noexcept;
[[nodiscard]] std::string_view menuItemClass(int depth, bool hasChildren) noexcept;
[[nodiscard]] std::string_view desktopNavItemClass(bool hasChildren) noexcept;
[[nodiscard]] std::string_view desktopNavLinkClass() noexcept;

/// The folder part of a product image's path: "/img/p/" then every digit of `id` as a folder,
/// then the id and "-" ("/img/p/1/2/3/123-"); the image type and ".jpg" follow it.
[[nodiscard]] FixedText imagePathPrefix(std::int64_t id) noexcept;

}  // namespace tessary::templates

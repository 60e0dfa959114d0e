#pragma once

// The frame of every page: the document head, the site header with its utility bar (contact
// links, market and language pickers) and main bar (brand mark, menu toggle, category navigation,
// search and cart icons), then the page body.
//
// Contract with the script bundle (web/src/app.js): the toggle button [data-menu-toggle] shows and
// hides nav#site-menu [data-menu-panel]; each [data-mega-trigger] with data-mega-target opens the
// div[data-mega-menu] of that id. Every panel starts with the class "hidden".

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/service.hpp"
#include "render/html.hpp"
#include "render/site.hpp"
#include "render/task.hpp"

namespace tessary::templates {

/// What the layout shows; everything is borrowed from the caller for the render.
struct LayoutInput {
  std::string_view Title;
  std::string_view CSSPath;
  std::string_view JSPath;
  std::span<const catalog::MenuItem> Menu;
  const catalog::HeaderLocaleData* Locale = nullptr;
  const render::Site* Site = nullptr;
};

/// The whole document around `body`. `in` must outlive the render.
render::Task Layout(render::Html& w, const LayoutInput& in, render::Task body);

/// A native details/summary picker of `options` with `current` in its summary.
render::Task LocalePicker(render::Html& w,
                          std::string_view title,
                          const catalog::LocaleOption& current,
                          std::span<const catalog::LocaleOption> options,
                          bool navigable);

/// The small-screen tree: nested lists to the tree's full depth.
render::Task MenuTree(render::Html& w, std::span<const catalog::MenuItem> items, int depth);

/// The desktop bar, one entry per top category, with a drop-down panel for those with children.
render::Task MegaMenuBar(render::Html& w, std::span<const catalog::MenuItem> items);

/// The drop-down panel of one top category: a column per child, its children under it.
render::Task MegaMenu(render::Html& w,
                      std::int64_t id,
                      std::string_view href,
                      std::string_view label,
                      std::span<const catalog::MenuItem> columns);

}  // namespace tessary::templates

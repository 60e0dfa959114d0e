#pragma once

// The two page components: the layout around the product body and around the category body.

#include <string_view>

#include "render/html.hpp"
#include "render/site.hpp"
#include "render/task.hpp"
#include "render/viewmodel.hpp"

namespace tessary::templates {

/// The product page. `data` and `site` must outlive the render.
render::Task ProductPage(render::Html& w,
                         const viewmodel::ProductPageData& data,
                         std::string_view cssPath,
                         std::string_view jsPath,
                         const render::Site& site);

/// The category page. `data` and `site` must outlive the render.
render::Task CategoryPage(render::Html& w,
                          const viewmodel::CategoryPageData& data,
                          std::string_view cssPath,
                          std::string_view jsPath,
                          const render::Site& site);

}  // namespace tessary::templates

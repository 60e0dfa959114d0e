#pragma once

#include <string_view>

namespace tessary::session {

/// True for a request that names no User-Agent or one of a crawler (case-insensitive tokens such
/// as "bot", "crawl", "spider"). Robots get no visitor rows and no cookie.
[[nodiscard]] bool IsRobot(std::string_view userAgent);

}  // namespace tessary::session

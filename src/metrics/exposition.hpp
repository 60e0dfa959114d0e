#pragma once

// The scrape endpoint's handler.

#include "http/context.hpp"
#include "metrics/registry.hpp"

namespace tessary::metrics {

/// The content type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Answers with the registry's exposition (200, the text format). `registry` must outlive it.
[[nodiscard]] http::Handler ExpositionHandler(const Registry& registry);

}  // namespace tessary::metrics

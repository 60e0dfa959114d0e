#pragma once

// The request-target of a request line, split into its escaped path and raw query.

#include <string_view>

namespace tessary::http {

/// Splits `target` (origin-form, absolute-form, "*", or authority-form for CONNECT) into its
/// escaped path and raw query; false when it is malformed.
[[nodiscard]] bool SplitTarget(std::string_view method,
                               std::string_view target,
                               std::string_view& path,
                               std::string_view& query);

}  // namespace tessary::http

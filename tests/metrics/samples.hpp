#pragma once

// Reading values back out of an exposition text, for the tests.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::metricstest {

/// The value of the sample `series` (name and braces as written, "a_total{kind=\"x\"}"), or
/// nullopt when the text has no such line.
inline std::optional<double> Sample(std::string_view text, std::string_view series) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line =
        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::stod(std::string(line.substr(series.size() + 1)));
  }
  return std::nullopt;
}

}  // namespace tessary::metricstest

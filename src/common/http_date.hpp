#pragma once

// HTTP dates (Last-Modified, If-Modified-Since, If-Range ...), to whole seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

/// Seconds since the Unix epoch as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string FormatHTTPDate(std::int64_t unix_seconds);

/// Parses the three date forms a recipient must accept: IMF-fixdate, the obsolete RFC 850 form
/// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"). Absent for
/// anything else, including impossible dates.
[[nodiscard]] std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace tessary

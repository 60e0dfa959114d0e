#pragma once

// The request-target of a request line, split into its escaped path and raw query, and the
// Host field's value checked.

#include <cstdint>
#include <string_view>

namespace tessary::http {

/// The forms a request-target takes (RFC 9112 section 3.2).
enum class TargetForm : std::uint8_t {
  Invalid,    ///< none of the forms below
  Origin,     ///< "/path?query"
  Absolute,   ///< "http://host/path?query": an http or https URI with a host
  Authority,  ///< "host:port", which only CONNECT uses
  Asterisk,   ///< "*", which only OPTIONS uses
};

/// The form of `target`; for the origin and absolute forms `path` and `query` are then its
/// escaped path and raw query (without "?"), for the others both empty. A target that is not
/// one of the forms, or that holds a byte or escape no URI may, is Invalid.
[[nodiscard]] TargetForm SplitTarget(std::string_view target,
                                     std::string_view& path,
                                     std::string_view& query);

/// True for a Host field value that names one host: a name of letters, digits, '-', '.' and
/// '_' (IDNs come as their ASCII form), or an IPv4 address, or an IPv6 address in brackets; then
/// optionally ':' and a port of 1 to 65535. Anything else (empty, a list, user info, a path,
/// spaces or control bytes, a port that is empty or out of range) is false: peers would read
/// such a value differently.
[[nodiscard]] bool IsValidHost(std::string_view host);

}  // namespace tessary::http

#pragma once

// Message digests for the few places that need one per request (PrestaShop's cookie name and
// form token are MD5 hex strings).

#include <optional>
#include <string>
#include <string_view>

namespace tessary::digest {

/// MD5 of `data` as 32 lower-case hex digits; nullopt only if this OpenSSL refuses MD5.
/// The algorithm is looked up once per process and its context kept per thread: OpenSSL's
/// lookup by name takes a lock shared by every thread.
[[nodiscard]] std::optional<std::string> MD5Hex(std::string_view data);

}  // namespace tessary::digest

#pragma once

// The request's session record slot ("prestashop_session" in the per-request value map), shared
// by the session middleware, the page handlers and the access log.

#include <memory>

#include "cookie/session.hpp"
#include "http/context.hpp"

namespace tessary::middleware {

inline constexpr const char* kSessionKey = "prestashop_session";

/// Stores `session` in the request's slot, replacing any earlier value; a null `session` stores a
/// fresh default record instead.
void SetSession(http::Context& ctx, std::shared_ptr<cookie::SessionContext> session);

/// The stored record; a fresh default record (ParseStatus anonymous, no ids), not stored, when the
/// slot is empty, holds another type or holds null. Never null.
[[nodiscard]] std::shared_ptr<cookie::SessionContext> GetSession(http::Context& ctx);

}  // namespace tessary::middleware

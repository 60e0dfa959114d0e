#pragma once

// The request's session record slot ("prestashop_session" in the per-request value map), shared
// by the session middleware, the page handlers and the access log.

#include <memory>

#include "cookie/session.hpp"
#include "http/context.hpp"

namespace tessary::middleware {

inline constexpr const char* kSessionKey = "prestashop_session";

/// Stores `session` in the request's slot, replacing any earlier value; a null `session` stores the
/// default record instead. A stored record is not changed again: one record may serve several
/// requests at once.
void SetSession(http::Context& ctx, std::shared_ptr<const cookie::SessionContext> session);

/// The stored record; the default record (ParseStatus anonymous, no ids), not stored, when the
/// slot is empty, holds another type or holds null. Never null.
[[nodiscard]] std::shared_ptr<const cookie::SessionContext> GetSession(http::Context& ctx);

/// GetSession's record without taking a share: valid until the slot is next set.
[[nodiscard]] const cookie::SessionContext& PeekSession(http::Context& ctx);

}  // namespace tessary::middleware

/*
 * Keeps one shared, read-only session record per request in its value map, and falls back to a
 * process-wide anonymous record so that readers need no null check.
 */
#include "middleware/session_slot.hpp"

namespace tessary::middleware {

namespace {

// One for the process: records are never changed once stored, so every reader may share it.
const std::shared_ptr<const cookie::SessionContext>& defaultSession() {
  // Built once on first use, even when several threads arrive together; the lambda fills the
  // record before it becomes const.
  static const std::shared_ptr<const cookie::SessionContext> s = [] {
    auto d = std::make_shared<cookie::SessionContext>();
    d->ParseStatus = cookie::ParseStatus::Anonymous;
    return d;
  }();
  return s;
}

}  // namespace

void SetSession(http::Context& ctx, std::shared_ptr<const cookie::SessionContext> session) {
  if (!session)
    session = defaultSession();
  ctx.Set(kSessionKey, std::move(session));
}

std::shared_ptr<const cookie::SessionContext> GetSession(http::Context& ctx) {
  if (const http::Value* v = ctx.Get(kSessionKey)) {
    if (auto p = v->Object<const cookie::SessionContext>())
      return p;
  }
  return defaultSession();
}

const cookie::SessionContext& PeekSession(http::Context& ctx) {
  if (const http::Value* v = ctx.Get(kSessionKey)) {
    if (const auto* p = v->Peek<const cookie::SessionContext>())
      return *p;
  }
  // The static pointer keeps this record alive, so the reference stays valid after return.
  return *defaultSession();
}

}  // namespace tessary::middleware

#include "middleware/session_slot.hpp"

namespace tessary::middleware {

namespace {

std::shared_ptr<cookie::SessionContext> defaultSession() {
  auto s = std::make_shared<cookie::SessionContext>();
  s->ParseStatus = cookie::ParseStatus::Anonymous;
  return s;
}

}  // namespace

void SetSession(http::Context& ctx, std::shared_ptr<cookie::SessionContext> session) {
  if (!session)
    session = defaultSession();
  ctx.Set(kSessionKey, std::move(session));
}

std::shared_ptr<cookie::SessionContext> GetSession(http::Context& ctx) {
  if (const http::Value* v = ctx.Get(kSessionKey)) {
    if (auto p = v->Object<cookie::SessionContext>())
      return p;
  }
  return defaultSession();
}

}  // namespace tessary::middleware

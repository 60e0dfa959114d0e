#include "common/error.hpp"

#include <fmt/format.h>

namespace tessary {

const Error::Rep& Error::empty() noexcept {
  static const Rep rep;
  return rep;
}

Error Error::NotFound(std::string message) {
  Error e(std::move(message));
  e.rep_->not_found = true;
  return e;
}

Error Error::Unavailable(std::string message) {
  Error e(std::move(message));
  e.rep_->unavailable = true;
  return e;
}

Error Error::HTTP(int status, std::optional<std::string> message, std::optional<Error> internal) {
  // A message that is not a text has no text of its own to show; "<nil>" mirrors how such a
  // value prints, and the answer to the client uses "internal server error" instead.
  const std::string shown = message ? *message : std::string("<nil>");
  std::string text = internal ? fmt::format("code={}, message={}, internal={}",
                                            status,
                                            shown,
                                            internal->Message())
                              : fmt::format("code={}, message={}", status, shown);
  Error e(std::move(text));
  e.rep_->http_status = status;
  e.rep_->http_message = std::move(message);
  if (internal)
    e.rep_->inner = std::make_shared<const Error>(std::move(*internal));
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error outer(fmt::format("{}: {}", prefix, Message()));
  outer.rep_->inner = std::make_shared<const Error>(*this);
  return outer;
}

bool Error::IsNotFound() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->rep().not_found)
      return true;
  }
  return false;
}

bool Error::IsUnavailable() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->rep().unavailable)
      return true;
  }
  return false;
}

const Error* Error::FindHTTP() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->rep().http_status)
      return e;
  }
  return nullptr;
}

}  // namespace tessary

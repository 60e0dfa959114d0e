#include "http/values.hpp"

namespace tessary::http {

namespace {

// Maps of requests that ended on this thread, for the next ones.
constexpr std::size_t kStock = 16;
// Room of a key or text kept in the stock; a longer one (a long X-Forwarded-For) is let go.
constexpr std::size_t kKeptRoom = 256;

}  // namespace

std::vector<std::vector<Values::Entry>>& Values::stock() {
  thread_local std::vector<std::vector<Entry>> s;
  return s;
}

Values::Entry& Values::slot(std::string_view key) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (entries_[i].key == key)
      return entries_[i];
  }
  if (entries_.empty()) {
    if (auto& s = stock(); !s.empty()) {
      entries_.swap(s.back());
      s.pop_back();
    } else {
      // A request sets a few (its id, the client's address, the session).
      entries_.reserve(4);
    }
  }
  if (used_ == entries_.size())
    entries_.emplace_back();
  Entry& e = entries_[used_++];
  e.key.assign(key);
  return e;
}

void Values::Set(std::string_view key, Value value) {
  slot(key).value.v_ = std::move(value.v_);
}

void Values::SetText(std::string_view key, std::string_view text) {
  auto& v = slot(key).value.v_;
  if (auto* s = std::get_if<std::string>(&v)) {
    s->assign(text);
  } else {
    v.emplace<std::string>(text);
  }
}

const Value* Values::Get(std::string_view key) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (entries_[i].key == key)
      return &entries_[i].value;
  }
  return nullptr;
}

void Values::Clear() {
  for (std::size_t i = 0; i < used_; ++i) {
    auto& v = entries_[i].value.v_;
    // A text keeps its room for the next request's; an object goes now, with its request.
    if (!std::holds_alternative<std::string>(v))
      v.emplace<std::monostate>();
  }
  used_ = 0;
}

void Values::Release() {
  Clear();
  if (entries_.capacity() == 0)
    return;
  auto& s = stock();
  if (s.size() >= kStock) {
    std::vector<Entry>().swap(entries_);
    return;
  }
  for (auto& e : entries_) {
    if (e.key.capacity() > kKeptRoom)
      std::string().swap(e.key);
    if (const auto* t = std::get_if<std::string>(&e.value.v_); t && t->capacity() > kKeptRoom)
      e.value.v_.emplace<std::monostate>();
  }
  s.push_back(std::move(entries_));
  entries_ = {};
}

}  // namespace tessary::http

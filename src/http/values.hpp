#pragma once

// The per-request value map through which middleware and handlers pass data along the chain
// ("X-Request-Id", "real_ip", "prestashop_session", ...).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::http {

/// One value of the map: nothing, a number, a text, or a shared object of any type. Numbers and
/// texts are held in place and objects by their shared pointer, so storing one allocates nothing
/// beyond a text's own bytes.
class Value {
 public:
  Value() = default;
  Value(std::int64_t n) : v_(n) {}            // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  Value(std::shared_ptr<T> p)  // NOLINT(google-explicit-constructor)
      : v_(Shared{std::const_pointer_cast<std::remove_const_t<T>>(std::move(p)),
                  &typeid(std::shared_ptr<T>)}) {}

  /// The number, or nullptr when the value is not one.
  [[nodiscard]] const std::int64_t* Int() const { return std::get_if<std::int64_t>(&v_); }
  /// The text, or nullptr when the value is not one.
  [[nodiscard]] const std::string* Text() const { return std::get_if<std::string>(&v_); }
  /// The object when one of exactly type T (const included) was stored, else a null pointer.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> Object() const {
    const Shared* s = shared<T>();
    return s == nullptr ? nullptr : std::static_pointer_cast<T>(s->p);
  }
  /// Object<T>() without taking a share: valid while the value stays stored.
  template <class T>
  [[nodiscard]] T* Peek() const {
    const Shared* s = shared<T>();
    return s == nullptr ? nullptr : static_cast<T*>(s->p.get());
  }

 private:
  friend class Values;
  struct Shared {
    std::shared_ptr<void> p;
    const std::type_info* type;
  };
  // The object when one of exactly type T was stored.
  template <class T>
  [[nodiscard]] const Shared* shared() const {
    const auto* s = std::get_if<Shared>(&v_);
    return s != nullptr && *s->type == typeid(std::shared_ptr<T>) ? s : nullptr;
  }
  std::variant<std::monostate, std::int64_t, std::string, Shared> v_;
};

/// The map: a few entries, found by a linear search. Its storage comes from, and goes back to, a
/// small stock of the thread with the room of its keys and texts kept, so a busy event loop
/// allocates nothing for it per request while a connection between requests holds nothing.
class Values {
 public:
  Values() = default;
  ~Values() { Release(); }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  /// Stores `value` under `key`, replacing an earlier value.
  void Set(std::string_view key, Value value);
  /// Stores a copy of `text` under `key`, in the room an earlier text of the slot left.
  void SetText(std::string_view key, std::string_view text);
  /// The stored value, or nullptr.
  [[nodiscard]] const Value* Get(std::string_view key) const;

  /// Forgets every value (objects are let go at once) and keeps the storage for the next request.
  void Clear();
  /// Clear, and gives the storage back to the thread's stock.
  void Release();

 private:
  struct Entry {
    std::string key;
    Value value;
  };
  Entry& slot(std::string_view key);
  static std::vector<std::vector<Entry>>& stock();

  std::vector<Entry> entries_;  // the first used_ are this request's; the rest keep their room
  std::size_t used_ = 0;
};

}  // namespace tessary::http

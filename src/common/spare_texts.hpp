#pragma once

// Texts of this thread's finished requests, for its next ones: a buffer a request fills (a
// response head, a small body, an upstream request head) then comes from here rather than from
// malloc, while a connection between requests holds none. At most kCount are kept, none larger
// than kLargest, so a burst of large answers cannot pin memory, and Trim lets go of what a burst
// left.

#include <cstddef>
#include <string>
#include <vector>

namespace tessary::text {

class SpareTexts {
 public:
  static constexpr std::size_t kCount = 32;
  static constexpr std::size_t kLargest = 16 * 1024;

  /// Gives `s` the room of a kept text when it is empty and has no room of its own yet; a text
  /// that holds anything is left as it is.
  static void Take(std::string& s) {
    auto& spares = list();
    if (s.empty() && s.capacity() <= kSmall && !spares.empty()) {
      s.swap(spares.back());
      spares.pop_back();
    }
  }
  /// Keeps the room of `s` (emptied) for a later Take, or frees it; `s` is left with none.
  static void Give(std::string& s) {
    auto& spares = list();
    if (s.capacity() > kSmall && s.capacity() <= kLargest && spares.size() < kCount) {
      s.clear();
      spares.push_back(std::move(s));
    }
    std::string().swap(s);
  }
  /// Frees the kept texts beyond `keep` (after a burst, which filled the list to kCount).
  static void Trim(std::size_t keep) {
    auto& spares = list();
    if (spares.size() > keep)
      spares.resize(keep);
  }

 private:
  // A string's own inline room: nothing worth keeping.
  static constexpr std::size_t kSmall = 15;

  static std::vector<std::string>& list() {
    thread_local std::vector<std::string> spares = [] {
      std::vector<std::string> v;
      v.reserve(kCount);
      return v;
    }();
    return spares;
  }
};

}  // namespace tessary::text

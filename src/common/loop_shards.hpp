#pragma once

// One share of a pool per event loop, found by the loop's execution context. Looking a share up
// takes no lock: shares are published once into a fixed table and never removed while the table
// lives. Only the first use from a new loop takes a lock to add its share. Past the table's size
// (many short-lived contexts, as in tests) later loops share the existing entries by hash, which
// costs locality, never correctness: every share is safe for concurrent use on its own.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tessary {

template <class Share, std::size_t kMax = 256>
class LoopShards {
 public:
  /// `make` builds the share of a loop seen for the first time.
  explicit LoopShards(std::function<std::unique_ptr<Share>()> make) : make_(std::move(make)) {
    for (auto& e : table_) {
      e.key.store(nullptr, std::memory_order_relaxed);
    }
  }
  LoopShards(const LoopShards&) = delete;
  LoopShards& operator=(const LoopShards&) = delete;

  /// The share of the loop `key` (its execution context).
  Share& For(const void* key) {
    std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (table_[i].key.load(std::memory_order_relaxed) == key) {
        return *table_[i].share;
      }
    }
    return add(key);
  }

  /// Calls f(share) for every share, in the order the loops were first seen.
  template <class F>
  void ForEach(F&& f) {
    std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      f(*table_[i].share);
    }
  }

  [[nodiscard]] std::size_t Size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::atomic<const void*> key;
    Share* share = nullptr;
  };

  Share& add(const void* key) {
    std::lock_guard lock(mu_);
    std::size_t n = count_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      if (table_[i].key.load(std::memory_order_relaxed) == key) {
        return *table_[i].share;
      }
    }
    if (n == kMax) {
      return *table_[std::hash<const void*>{}(key) % kMax].share;
    }
    owned_.push_back(make_());
    table_[n].share = owned_.back().get();
    table_[n].key.store(key, std::memory_order_relaxed);
    // Publishes the entry (key and share) to lookups that read the count with acquire.
    count_.store(n + 1, std::memory_order_release);
    return *table_[n].share;
  }

  std::function<std::unique_ptr<Share>()> make_;
  std::array<Entry, kMax> table_{};
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Share>> owned_;
};

}  // namespace tessary

#pragma once

// A fixed set of slots holding idle objects, safe for concurrent use without a lock: each slot
// owns at most one object, and putting or taking one is a single atomic exchange on its slot.
// The pools keep one per event loop, so a loop puts and takes on its own slots (no other thread
// touches those cache lines in the common case) while another loop may still borrow from them.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tessary {

template <class T>
class IdleSlots {
 public:
  explicit IdleSlots(std::size_t capacity)
      : slots_(std::make_unique<std::atomic<T*>[]>(capacity)), capacity_(capacity) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      slots_[i].store(nullptr, std::memory_order_relaxed);
    }
  }
  ~IdleSlots() {
    for (std::size_t i = 0; i < capacity_; ++i) {
      delete slots_[i].exchange(nullptr, std::memory_order_acquire);
    }
  }
  IdleSlots(const IdleSlots&) = delete;
  IdleSlots& operator=(const IdleSlots&) = delete;

  /// Stores `item` in a free slot; false (and `item` untouched) when every slot is taken.
  bool Put(std::unique_ptr<T>& item) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      T* expected = nullptr;
      if (slots_[i].load(std::memory_order_relaxed) == nullptr &&
          slots_[i].compare_exchange_strong(
              expected, item.get(), std::memory_order_acq_rel, std::memory_order_relaxed)) {
        item.release();
        std::size_t top = top_.load(std::memory_order_relaxed);
        while (top < i + 1 &&
               !top_.compare_exchange_weak(
                   top, i + 1, std::memory_order_release, std::memory_order_relaxed)) {
        }
        return true;
      }
    }
    return false;
  }

  /// Takes an object, the one in the highest used slot first (the most recently put, mostly);
  /// null when there is none.
  std::unique_ptr<T> Take() {
    for (std::size_t i = top_.load(std::memory_order_acquire); i-- > 0;) {
      if (slots_[i].load(std::memory_order_relaxed) == nullptr) {
        continue;
      }
      if (T* t = slots_[i].exchange(nullptr, std::memory_order_acq_rel)) {
        return std::unique_ptr<T>(t);
      }
    }
    return nullptr;
  }

 private:
  std::unique_ptr<std::atomic<T*>[]> slots_;
  const std::size_t capacity_;
  // One past the highest slot ever used: takes need not look beyond it.
  std::atomic<std::size_t> top_{0};
};

}  // namespace tessary

#pragma once

// A free list of memory blocks of one size. Its users keep one per thread, so taking and giving
// back needs no lock; a block given back on another thread than it left only moves between
// lists. At most Keep blocks are kept, so a burst cannot pin memory for ever, and once it is over
// TrimThreadFreeLists lets go of what a burst left in all of a thread's lists.

#include <cstddef>
#include <new>
#include <vector>

namespace tessary {

/// What every FreeList of a thread shares: the blocks kept, and a place in the thread's list of
/// them (TrimThreadFreeLists).
class FreeListBase {
 public:
  FreeListBase(const FreeListBase&) = delete;
  FreeListBase& operator=(const FreeListBase&) = delete;

 protected:
  FreeListBase() : next_(head()) {
    if (next_ != nullptr)
      next_->prev_ = this;
    head() = this;
  }
  ~FreeListBase() {
    (prev_ != nullptr ? prev_->next_ : head()) = next_;
    if (next_ != nullptr)
      next_->prev_ = prev_;
    for (void* b : blocks_)
      ::operator delete(b);
  }

  std::vector<void*> blocks_;

 private:
  friend void TrimThreadFreeLists(std::size_t keep) noexcept;
  static FreeListBase*& head() {
    thread_local FreeListBase* first = nullptr;
    return first;
  }
  void trim(std::size_t keep) noexcept {
    while (blocks_.size() > keep) {
      ::operator delete(blocks_.back());
      blocks_.pop_back();
    }
  }

  FreeListBase* prev_ = nullptr;
  FreeListBase* next_;
};

template <std::size_t Keep>
class FreeList : public FreeListBase {
 public:
  FreeList() { blocks_.reserve(Keep); }

  /// A block of `size` bytes: a kept one (every block of a list has the same size), or new.
  void* Take(std::size_t size) {
    if (blocks_.empty())
      return ::operator new(size);
    void* b = blocks_.back();
    blocks_.pop_back();
    return b;
  }
  void Give(void* b) noexcept {
    if (blocks_.size() < Keep)
      blocks_.push_back(b);  // never reallocates: capacity is Keep
    else
      ::operator delete(b);
  }
};

/// Frees the blocks that the free lists made on this thread keep beyond `keep` each (after a
/// burst, which filled them to their Keep).
inline void TrimThreadFreeLists(std::size_t keep) noexcept {
  for (FreeListBase* l = FreeListBase::head(); l != nullptr; l = l->next_)
    l->trim(keep);
}

}  // namespace tessary

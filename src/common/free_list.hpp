#pragma once

// A free list of memory blocks of one size. Its users keep one per thread, so taking and giving
// back needs no lock; a block given back on another thread than it left only moves between
// lists. At most Keep blocks are kept, so a burst cannot pin memory for ever.

#include <cstddef>
#include <new>
#include <vector>

namespace tessary {

template <std::size_t Keep>
class FreeList {
 public:
  FreeList() { blocks_.reserve(Keep); }
  ~FreeList() {
    for (void* b : blocks_)
      ::operator delete(b);
  }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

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

 private:
  std::vector<void*> blocks_;
};

}  // namespace tessary

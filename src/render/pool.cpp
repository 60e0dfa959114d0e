#include "render/pool.hpp"

#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "render/task.hpp"

namespace tessary::render {

namespace {

// A free list of blocks of one size. Kept per thread, so taking and giving back needs no lock; a
// block may come back on another thread than it left, which only moves it between lists. Lists
// keep at most kKeep blocks so a burst cannot pin memory for ever.
struct FreeList {
  static constexpr std::size_t kKeep = 64;
  std::vector<void*> blocks;

  FreeList() { blocks.reserve(kKeep); }
  ~FreeList() {
    for (void* b : blocks)
      ::operator delete(b);
  }
  void* take(std::size_t size) {
    if (blocks.empty())
      return ::operator new(size);
    void* b = blocks.back();
    blocks.pop_back();
    return b;
  }
  void give(void* b) noexcept {
    if (blocks.size() < kKeep)
      blocks.push_back(b);  // never reallocates: capacity is kKeep
    else
      ::operator delete(b);
  }
};

// Component frames in size classes of 64 bytes up to 4 KiB; larger frames go to the heap.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameClasses = 64;

struct Pools {
  FreeList buffers;
  std::array<FreeList, kFrameClasses> frames;
};

Pools& pools() {
  thread_local Pools p;
  return p;
}

std::size_t frameClass(std::size_t size) noexcept {
  return (size + kFrameStep - 1) / kFrameStep - 1;
}

}  // namespace

namespace detail {

void* allocateFrame(std::size_t size) {
  const std::size_t c = frameClass(size);
  if (c >= kFrameClasses)
    return ::operator new(size);
  return pools().frames[c].take((c + 1) * kFrameStep);
}

void freeFrame(void* block, std::size_t size) noexcept {
  const std::size_t c = frameClass(size);
  if (c >= kFrameClasses) {
    ::operator delete(block);
    return;
  }
  pools().frames[c].give(block);
}

}  // namespace detail

BufferLease::BufferLease() : data_(static_cast<char*>(pools().buffers.take(kPageBufferSize))) {}

BufferLease::~BufferLease() {
  pools().buffers.give(data_);
}

}  // namespace tessary::render

#include "render/pool.hpp"

#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/free_list.hpp"
#include "render/task.hpp"

namespace tessary::render {

namespace {

// Component frames in size classes of 64 bytes up to 4 KiB; larger frames go to the heap.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameClasses = 64;

// Lists keep at most 64 blocks each.
struct Pools {
  FreeList<64> buffers;
  std::array<FreeList<64>, kFrameClasses> frames;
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
  return pools().frames[c].Take((c + 1) * kFrameStep);
}

void freeFrame(void* block, std::size_t size) noexcept {
  const std::size_t c = frameClass(size);
  if (c >= kFrameClasses) {
    ::operator delete(block);
    return;
  }
  pools().frames[c].Give(block);
}

}  // namespace detail

BufferLease::BufferLease() : data_(static_cast<char*>(pools().buffers.Take(kPageBufferSize))) {}

BufferLease::~BufferLease() {
  pools().buffers.Give(data_);
}

}  // namespace tessary::render

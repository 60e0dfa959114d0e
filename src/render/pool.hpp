#pragma once

// The per-thread free list of the 4096-byte page buffers.

#include <cstddef>
#include <span>

namespace tessary::render {

inline constexpr std::size_t kPageBufferSize = 4096;

/// One page buffer, taken from the calling thread's free list (or made when it is empty) and
/// given back to the free list of the thread that destroys the lease. Move-only.
class BufferLease {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  [[nodiscard]] std::span<char> Span() const noexcept { return {data_, kPageBufferSize}; }

 private:
  char* data_;
};

}  // namespace tessary::render

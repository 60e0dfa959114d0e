#pragma once

// A byte ring with one producer (the logging thread that owns it) and one consumer (the
// logger's writer thread). Entries are [time: 8 bytes][length: 4 bytes][text], laid end to end
// and wrapping around the end of the storage; the producer publishes an entry by moving `head`
// past it, the consumer frees space by moving `tail`. Both counters only grow; positions are
// taken modulo the power-of-two capacity.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::log {

class ThreadBuffer {
 public:
  static constexpr std::size_t kHeader = sizeof(std::int64_t) + sizeof(std::uint32_t);

  explicit ThreadBuffer(std::size_t bytes) : cap_(roundUp(bytes)), data_(new char[cap_]) {}

  /// Producer: appends one entry, or counts it as dropped when it does not fit now (or ever).
  /// Returns false when dropped. `published` is set to the head after the entry.
  bool Push(std::int64_t time, std::string_view text, std::uint64_t& published) {
    const std::size_t need = kHeader + text.size();
    const std::uint64_t h = head_.load(std::memory_order_relaxed);
    if (need > cap_ || need > cap_ - (h - cached_tail_)) {
      cached_tail_ = tail_.load(std::memory_order_acquire);
      if (need > cap_ || need > cap_ - (h - cached_tail_)) {
        // release: a writer that sees the count also sees every entry published before it.
        dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return false;
      }
    }
    const auto len = static_cast<std::uint32_t>(text.size());
    put(h, &time, sizeof time);
    put(h + sizeof time, &len, sizeof len);
    put(h + kHeader, text.data(), text.size());
    published = h + need;
    // seq_cst: the writer's "going to sleep" flag is read right after this store, and the
    // writer reads the heads right after setting it; one of the two sides sees the other.
    head_.store(published, std::memory_order_seq_cst);
    return true;
  }

  /// Consumer: the published end.
  [[nodiscard]] std::uint64_t Head() const { return head_.load(std::memory_order_seq_cst); }
  /// Consumer: where the next unread entry starts.
  [[nodiscard]] std::uint64_t Tail() const { return tail_.load(std::memory_order_relaxed); }
  /// Consumer: gives the space up to `pos` back to the producer.
  void Release(std::uint64_t pos) { tail_.store(pos, std::memory_order_release); }

  /// Consumer: the header of the entry at `pos`.
  void ReadHeader(std::uint64_t pos, std::int64_t& time, std::uint32_t& len) const {
    get(pos, &time, sizeof time);
    get(pos + sizeof time, &len, sizeof len);
  }
  /// Consumer: appends the text of the entry at `pos` (of length `len`) to `out`.
  void AppendText(std::uint64_t pos, std::uint32_t len, std::string& out) const {
    const std::size_t old = out.size();
    out.resize(old + len);
    get(pos + kHeader, out.data() + old, len);
  }

  /// Consumer: the text of the entry at `pos` (of length `len`) where it lies, in at most two
  /// pieces (the second empty unless it wraps); copies nothing, so a signal handler may use it.
  [[nodiscard]] std::array<std::string_view, 2> TextPieces(std::uint64_t pos,
                                                           std::uint32_t len) const {
    const std::size_t at = (pos + kHeader) & (cap_ - 1);
    const std::size_t first = std::min<std::size_t>(len, cap_ - at);
    return {std::string_view(data_.get() + at, first), std::string_view(data_.get(), len - first)};
  }

  [[nodiscard]] std::uint64_t Dropped() const { return dropped_.load(std::memory_order_acquire); }

  /// Set by the owning thread as it ends; the writer frees the buffer once it is empty.
  std::atomic<bool> abandoned{false};
  /// Set when the logger is gone; the thread forgets the buffer on its next lookup.
  std::atomic<bool> closed{false};

 private:
  static std::size_t roundUp(std::size_t n) {
    std::size_t c = 4096;
    while (c < n) c <<= 1;
    return c;
  }
  // The split copy only where the entry wraps, so that a header's fixed-size copy stays a
  // plain store rather than two memcpy calls.
  void put(std::uint64_t pos, const void* src, std::size_t n) {
    const std::size_t at = pos & (cap_ - 1);
    if (n <= cap_ - at) {
      std::memcpy(data_.get() + at, src, n);
      return;
    }
    const std::size_t first = cap_ - at;
    std::memcpy(data_.get() + at, src, first);
    std::memcpy(data_.get(), static_cast<const char*>(src) + first, n - first);
  }
  void get(std::uint64_t pos, void* dst, std::size_t n) const {
    const std::size_t at = pos & (cap_ - 1);
    if (n <= cap_ - at) {
      std::memcpy(dst, data_.get() + at, n);
      return;
    }
    const std::size_t first = cap_ - at;
    std::memcpy(dst, data_.get() + at, first);
    std::memcpy(static_cast<char*>(dst) + first, data_.get(), n - first);
  }

  const std::size_t cap_;
  std::unique_ptr<char[]> data_;
  // The producer's counters and the consumer's sit on separate cache lines.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t cached_tail_ = 0;  // producer's last look at tail_
  alignas(64) std::atomic<std::uint64_t> tail_{0};
};

}  // namespace tessary::log

#include "log/thread_buffer.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tessary::log {
namespace {

// Entries of every length from 0 to 40 bytes, each placed so the end of the 4 KiB storage splits
// it at every point: inside the header and inside the text. Each entry is read back as soon as
// it is pushed.
TEST(ThreadBuffer, EntriesComeBackWholeWhereverTheRingWraps) {
  constexpr std::size_t kCap = 4096;
  ThreadBuffer ring(kCap);
  std::uint64_t published = 0;
  std::int64_t n = 0;
  const auto roundTrip = [&](std::size_t len) {
    std::string text(len, static_cast<char>('a' + n % 26));
    if (len > 0)
      text.back() = '!';
    const std::int64_t time = ++n * 1'000'000'007;
    ASSERT_TRUE(ring.Push(time, text, published));
    const std::uint64_t pos = ring.Tail();
    std::int64_t gotTime = 0;
    std::uint32_t gotLen = 0;
    ring.ReadHeader(pos, gotTime, gotLen);
    EXPECT_EQ(gotTime, time);
    ASSERT_EQ(gotLen, len);
    std::string got = "x";
    ring.AppendText(pos, gotLen, got);
    EXPECT_EQ(got, "x" + text);
    const auto pieces = ring.TextPieces(pos, gotLen);
    EXPECT_EQ(std::string(pieces[0]) + std::string(pieces[1]), text);
    EXPECT_EQ(pos + ThreadBuffer::kHeader + len, published);
    ring.Release(published);
  };
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t before = 1; before < ThreadBuffer::kHeader + len; ++before) {
      SCOPED_TRACE(testing::Message() << len << " bytes, " << before << " before the end");
      // A filler entry that makes the next one start `before` bytes ahead of the end.
      std::size_t gap = 0;
      while ((gap = (2 * kCap - before - published % kCap) % kCap) < ThreadBuffer::kHeader)
        roundTrip(kCap / 2);
      roundTrip(gap - ThreadBuffer::kHeader);
      ASSERT_EQ(published % kCap, kCap - before);
      roundTrip(len);
    }
  }
  EXPECT_EQ(ring.Dropped(), 0u);
}

}  // namespace
}  // namespace tessary::log

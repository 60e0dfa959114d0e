#include "metrics/process.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "metrics/samples.hpp"

namespace tessary::metrics {
namespace {

using metricstest::Sample;

// Fields 3-24 of proc(5)'s stat after the command name; utime 5, stime 7, start 900,
// vsize 4096000, rss 250.
constexpr std::string_view kRest =
    " S 1 1 1 0 -1 4194560 100 0 0 0 5 7 0 0 20 0 3 0 900 4096000 250 18446744073709551615";

TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  const struct {
    std::string text;
    bool ok;
    ProcStat want;
  } cases[] = {
      {"42 (tessary)" + std::string(kRest) + "\n", true, {5, 7, 900, 4096000, 250}},
      // A command name may hold spaces and parentheses of its own.
      {"42 (loop 0) (x)" + std::string(kRest) + "\n", true, {5, 7, 900, 4096000, 250}},
      // A field that is no number.
      {"42 (tessary) S 1 1 1 0 -1 4194560 100 0 0 0 x 7 0 0 20 0 3 0 900 4096000 250", false, {}},
      {"42 (tessary) S 1 1", false, {}},
      {"no parenthesis at all", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(stat->utime_ticks, c.want.utime_ticks);
    EXPECT_EQ(stat->stime_ticks, c.want.stime_ticks);
    EXPECT_EQ(stat->start_ticks, c.want.start_ticks);
    EXPECT_EQ(stat->vsize_bytes, c.want.vsize_bytes);
    EXPECT_EQ(stat->rss_pages, c.want.rss_pages);
  }
}

TEST(ProcStat, BootTimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(ParseBootTime("btime 12"), 12u);
  EXPECT_EQ(ParseBootTime("cpu 1\nprocesses 9\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("xbtime 5\n"), std::nullopt);
}

TEST(ProcessMetrics, ReadThisProcess) {
  Registry r;
  AddProcessMetrics(r);
  const std::string before = r.Expose();
  // A descriptor opened now shows in the next scrape.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string after = r.Expose();
  ::close(fd);
  EXPECT_EQ(Sample(after, "process_open_fds"), *Sample(before, "process_open_fds") + 1);
  EXPECT_GT(*Sample(after, "process_max_fds"), 0);
  EXPECT_GT(*Sample(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(*Sample(after, "process_virtual_memory_bytes"),
            *Sample(after, "process_resident_memory_bytes"));
  EXPECT_GE(*Sample(after, "process_cpu_seconds_total"), 0);
  // This test process started within the last hour, and not in the future.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const double start = *Sample(after, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

}  // namespace
}  // namespace tessary::metrics

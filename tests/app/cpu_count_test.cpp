#include "app/cpu_count.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(CPUCount, QuotaText) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // a part of a CPU still needs a loop
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::CPUsFromQuota(c.text), c.cpus);
  }
}

TEST(CPUCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = app::UsableCPUs();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  // Pinned to one CPU, the process gets one loop whatever the machine has.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(app::UsableCPUs(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace tessary

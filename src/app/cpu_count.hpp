#pragma once

// How many event loops the server runs: one per CPU the process may use.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessary::app {

/// The CPUs a cgroup v2 "cpu.max" text ("max 100000", "150000 100000") allows, rounded up;
/// nothing when there is no quota or the text is not understood.
[[nodiscard]] std::optional<std::size_t> CPUsFromQuota(std::string_view cpu_max);

/// The CPUs this process may use: its affinity mask (sched_getaffinity), lowered by the
/// cgroup v2 CPU quota of its cgroup and every ancestor when one is set; at least 1.
[[nodiscard]] std::size_t UsableCPUs();

}  // namespace tessary::app

#pragma once

// The process_* metrics of the Prometheus client libraries, read from /proc/self as they read
// them: CPU time, memory, descriptors and the start time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "metrics/registry.hpp"

namespace tessary::metrics {

/// The fields of /proc/<pid>/stat the metrics need, in the kernel's units.
struct ProcStat {
  std::uint64_t utime_ticks = 0;  ///< user CPU time, clock ticks
  std::uint64_t stime_ticks = 0;  ///< system CPU time, clock ticks
  std::uint64_t start_ticks = 0;  ///< start, clock ticks after boot
  std::uint64_t vsize_bytes = 0;  ///< virtual memory size
  std::uint64_t rss_pages = 0;    ///< resident set size
};

/// Reads the text of /proc/<pid>/stat. The command name in parentheses may hold anything, spaces
/// and parentheses included: the fields are counted from its last ")". Errors name what is
/// missing.
[[nodiscard]] Result<ProcStat> ParseProcStat(std::string_view text);

/// The boot time (seconds since the epoch) from the text of /proc/stat ("btime N").
[[nodiscard]] std::optional<std::uint64_t> ParseBootTime(std::string_view text);

/// Registers process_cpu_seconds_total, process_resident_memory_bytes,
/// process_virtual_memory_bytes, process_open_fds, process_max_fds and
/// process_start_time_seconds, each read from /proc/self (and the descriptor limit) at every
/// scrape; a value that cannot be read shows as NaN.
void AddProcessMetrics(Registry& registry);

}  // namespace tessary::metrics

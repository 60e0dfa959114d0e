/*
 * Works out how many CPUs the process may use. The affinity mask gives the starting count, and
 * each readable cpu.max file from the process's own cgroup up to the root can only lower it.
 * Missing files and unreadable quotas leave the count as it is.
 */
#include "app/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text.hpp"

namespace tessary::app {

namespace {

// A file that cannot be opened gives an empty string, which CPUsFromQuota treats as no quota.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's cgroup v2 path ("/system.slice/x.service"), from the "0::" line.
std::optional<std::string> cgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::"))
      return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> CPUsFromQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' '))
    cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const auto quota = text::ParseUint64(cpu_max.substr(0, space));
  const auto period = text::ParseUint64(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0)
    return std::nullopt;  // "max", or not understood
  // Adding period - 1 rounds up: "150000 100000" gives 249999 / 100000 = 2. The lower bound of 1
  // covers a quota of 0.
  return std::max<std::size_t>(1, (*quota + *period - 1) / *period);
}

std::size_t UsableCPUs() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0)
    n = 1;
  if (auto path = cgroupPath()) {
    // A quota anywhere up the tree limits this cgroup too.
    std::string dir = *path;
    // For "/system.slice/x.service" this reads that directory, then "/system.slice", then the root
    // as an empty path, and stops there.
    for (;;) {
      if (auto cpus = CPUsFromQuota(readFile("/sys/fs/cgroup" + dir + "/cpu.max")))
        n = std::min(n, *cpus);
      if (dir.empty() || dir == "/")
        break;
      const auto slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
  }
  return std::max<std::size_t>(1, n);
}

}  // namespace tessary::app

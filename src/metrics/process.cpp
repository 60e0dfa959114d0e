/*
 * Parses procfs text and registers callbacks that read the process's figures when the registry is
 * rendered. The CPU and memory callbacks each go through selfStat, which reads and parses the file
 * anew, so values in one scrape come from separate reads. A failed read travels as an empty
 * optional or a failed Result and ends as NaN, leaving the other metrics unaffected. The tick rate
 * and page size are looked up once at registration and captured by value.
 */
#include "metrics/process.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "common/text.hpp"

namespace tessary::metrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields after the command name, from the state (field 3) on.
std::vector<std::string_view> fieldsAfterName(std::string_view text) {
  // The views point into `text`, so they must not outlive its buffer.
  std::vector<std::string_view> out;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos)
    return out;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    // With no separator left, `end` is npos: substr takes the whole remainder and the prefix
    // removal empties `rest`, which ends the loop.
    const auto end = rest.find_first_of(" \n");
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return out;
}

// A missing file and unparsable text look the same to callers: the parser's error message is
// dropped here.
std::optional<ProcStat> selfStat() {
  const auto text = readFile("/proc/self/stat");
  if (!text)
    return std::nullopt;
  auto stat = ParseProcStat(*text);
  if (!stat)
    return std::nullopt;
  return *stat;
}

double clockTicks() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; the fallback keeps the divisor positive.
  return hz > 0 ? static_cast<double>(hz) : 100.0;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  const auto fields = fieldsAfterName(text);
  // Field n of proc(5) is fields[n - 3].
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                        kRss = 24 - 3;
  // kRss is the highest index used (21), so 22 entries after the name make every lookup below
  // valid.
  if (fields.size() <= kRss)
    return Fail("proc stat: fewer than 24 fields");
  const auto number = [&](std::size_t i) { return text::ParseUint64(fields[i]); };
  const auto utime = number(kUtime), stime = number(kStime), start = number(kStart),
             vsize = number(kVsize), rss = number(kRss);
  if (!utime || !stime || !start || !vsize || !rss)
    return Fail("proc stat: a field is not a number");
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The prefix includes the space, so "btime 1700000000" leaves the digits from offset 6. The
    // first such line decides the result.
    if (line.starts_with("btime "))
      return text::ParseUint64(text::TrimOWS(line.substr(6)));
  }
  return std::nullopt;
}

void AddProcessMetrics(Registry& registry) {
  const double hz = clockTicks();
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  registry.AddCounterFunc(
      "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, [hz] {
        const auto s = selfStat();
        // 250 user and 50 system ticks at 100 ticks per second give 3 seconds.
        return s ? static_cast<double>(s->utime_ticks + s->stime_ticks) / hz : kNaN;
      });
  registry.AddGaugeFunc(
      "process_open_fds", "Number of open file descriptors.", {}, [] {
        // The error_code overloads report a failure in `ec` instead of throwing out of the scrape.
        // A failure midway discards the partial count and gives NaN.
        std::error_code ec;
        double n = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec))
          ++n;
        return ec ? kNaN : n;
      });
  registry.AddGaugeFunc(
      "process_max_fds", "Maximum number of open file descriptors.", {}, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
          return kNaN;
        // This is the soft limit. RLIM_INFINITY is an integer marker, so it is turned into a real
        // infinity, which AppendValue prints as +Inf.
        return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                               : static_cast<double>(limit.rlim_cur);
      });
  registry.AddGaugeFunc(
      "process_virtual_memory_bytes", "Virtual memory size in bytes.", {}, [] {
        const auto s = selfStat();
        return s ? static_cast<double>(s->vsize_bytes) : kNaN;
      });
  registry.AddGaugeFunc(
      "process_resident_memory_bytes", "Resident memory size in bytes.", {}, [page] {
        const auto s = selfStat();
        return s ? static_cast<double>(s->rss_pages) * page : kNaN;
      });
  // The start does not move: read once.
  double start = kNaN;
  const auto stat = selfStat();
  const auto boot = readFile("/proc/stat");
  // Both sources are needed, otherwise the value stays NaN. Boot at 1700000000 and a start 12345
  // ticks later at 100 per second give 1700000123.45.
  if (const auto btime = boot ? ParseBootTime(*boot) : std::nullopt; stat && btime)
    start = static_cast<double>(*btime) + static_cast<double>(stat->start_ticks) / hz;
  registry.AddGaugeFunc("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        {},
                        [start] { return start; });
}

}  // namespace tessary::metrics

// What one access-log line costs the thread that logs it, on 1 to 8 threads logging at once to
// one file: the logger (format, copy into the thread's buffer; the writer thread writes batches)
// beside formatting the same line and writing it with its own write(2), which is what the
// request threads paid before. Compare the two at the same thread count, in one run.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "log/logger.hpp"

namespace {

using tessary::log::Level;
using tessary::log::Logger;
using tessary::log::Options;

// One file shared by every thread of a run, as standard output is.
int benchFile() {
  static const int fd = [] {
    char path[] = "/tmp/log_bench.XXXXXX";
    const int f = mkstemp(path);
    unlink(path);
    return f;
  }();
  return fd;
}

void logAccessLine(Logger& logger) {
  logger.Info("request complete",
              {{"method", "GET"},
               {"path", "/en/12-shirt.html"},
               {"status", 200},
               {"latency_ms", 3},
               {"request_id", "3f9c1d2e4b5a69788796a5b4c3d2e1f0"},
               {"parse_status", "decoded"},
               {"customer_id", std::optional<std::int64_t>(42)},
               {"cart_id", std::optional<std::int64_t>()}});
}

void BM_Logger(benchmark::State& state) {
  // Large buffers; "dropped" counts the lines the one writer could not keep up with (the
  // benchmark logs far faster than any server).
  static Logger* logger = nullptr;
  if (state.thread_index() == 0) {
    logger = new Logger(Options{.fd = benchFile(), .thread_buffer_bytes = 64 << 20});
  }
  for (auto _ : state) logAccessLine(*logger);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(logger->Dropped());
    delete logger;  // the remaining lines are written here, outside the timed loop
    logger = nullptr;
  }
}

void BM_WritePerLine(benchmark::State& state) {
  for (auto _ : state) {
    const std::string line = Logger::Format(std::chrono::system_clock::now(),
                                            Level::Info,
                                            "request complete",
                                            {{"method", "GET"},
                                             {"path", "/en/12-shirt.html"},
                                             {"status", 200},
                                             {"latency_ms", 3},
                                             {"request_id", "3f9c1d2e4b5a69788796a5b4c3d2e1f0"},
                                             {"parse_status", "decoded"},
                                             {"customer_id", std::optional<std::int64_t>(42)},
                                             {"cart_id", std::optional<std::int64_t>()}});
    benchmark::DoNotOptimize(::write(benchFile(), line.data(), line.size()));
  }
}

BENCHMARK(BM_Logger)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WritePerLine)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

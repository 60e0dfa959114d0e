#pragma once

// The server's metrics: counters, gauges and histograms kept per thread and summed when they are
// read, and their Prometheus text exposition.
//
// Every thread that counts gets a block of slots of its own, found through a thread-local
// pointer; only that thread writes its block (a relaxed load and store, no locked instruction),
// and a scrape reads every block with relaxed loads. Counting therefore takes no lock and writes
// nothing another thread writes, on any thread; a thread's block outlives it, so counts never go
// down.
//
// Usage (at start-up, before the threads that count run):
//   metrics::Registry registry;
//   metrics::Counter hits = registry.AddCounter("app_hits_total", "Hits.", {{"kind", "page"}});
//   hits.Inc();                               // any thread
//   std::string text = registry.Expose();     // any thread

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::metrics {

/// Label names and values of one series, in the family's order.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry;

namespace detail {

using Slot = std::atomic<std::uint64_t>;

// The block of the registry this thread counted into last.
struct ThreadSlots {
  std::uint64_t registry = 0;  // the registry's id; 0 for none
  Slot* slots = nullptr;
};
constinit inline thread_local ThreadSlots t_slots{};

// Adds `n` to a slot only this thread writes.
inline void Bump(Slot& s, std::uint64_t n) noexcept {
  s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace detail

/// A count that only goes up. A copyable handle; a default-constructed one counts nothing.
class Counter {
 public:
  Counter() = default;
  void Inc(std::uint64_t n = 1) const noexcept;

 private:
  friend class Registry;
  Counter(Registry* r, std::uint32_t slot) : registry_(r), slot_(slot) {}
  Registry* registry_ = nullptr;
  std::uint32_t slot_ = 0;
};

/// A level that goes up and down: the sum over the threads of what each added, so one thread may
/// lower what another raised (a connection opened on one loop and closed on another). A copyable
/// handle; a default-constructed one counts nothing.
class Gauge {
 public:
  Gauge() = default;
  void Add(std::int64_t n) const noexcept;
  void Inc() const noexcept { Add(1); }
  void Dec() const noexcept { Add(-1); }

 private:
  friend class Registry;
  Gauge(Registry* r, std::uint32_t slot) : registry_(r), slot_(slot) {}
  Registry* registry_ = nullptr;
  std::uint32_t slot_ = 0;
};

/// Observations counted into fixed buckets, with their count and sum. A copyable handle; a
/// default-constructed one counts nothing.
class Histogram {
 public:
  Histogram() = default;
  /// Counts `v` in the first bucket whose upper bound is at least `v` (else +Inf) and adds it to
  /// the sum.
  void Observe(double v) const noexcept;

 private:
  friend class Registry;
  Histogram(Registry* r, std::uint32_t slot, const double* bounds, std::uint32_t n)
      : registry_(r), slot_(slot), bounds_(n), bound_(bounds) {}
  Registry* registry_ = nullptr;
  std::uint32_t slot_ = 0;    // bounds_ + 1 bucket slots, then the sum (a double's bits)
  std::uint32_t bounds_ = 0;  // upper bounds, +Inf not counted
  const double* bound_ = nullptr;
};

/// Latency buckets in seconds, from half a millisecond to ten seconds.
inline constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

/// Families of series by name, in the order they were first registered, and the threads' blocks.
///
/// Registration (Add*) happens at start-up; it throws std::logic_error for what is a bug in the
/// caller (a name or label name Prometheus would refuse, a counter name without "_total", a
/// family registered again with another type, help or label names, a series registered twice)
/// and std::length_error past kSlots slots. Counting through the handles is safe from any thread
/// and never fails; Expose may run on any thread at the same time. The registry must outlive
/// every handle used and every thread that counts.
class Registry {
 public:
  /// Slots each counting thread holds (a counter or gauge takes one, a histogram its buckets
  /// plus two).
  static constexpr std::size_t kSlots = 1024;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter AddCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge AddGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  /// `bounds`: increasing finite upper bounds; the registry keeps its own copy.
  Histogram AddHistogram(std::string_view name,
                         std::string_view help,
                         std::span<const double> bounds,
                         const Labels& labels = {});
  /// A counter or gauge whose value `read` gives at each scrape (a count or level another part
  /// keeps already). `read` runs on the scraping thread and must be safe there.
  void AddCounterFunc(std::string_view name,
                      std::string_view help,
                      const Labels& labels,
                      std::function<double()> read);
  void AddGaugeFunc(std::string_view name,
                    std::string_view help,
                    const Labels& labels,
                    std::function<double()> read);

  /// Every family in the Prometheus text format 0.0.4: HELP and TYPE lines, then its series.
  [[nodiscard]] std::string Expose() const;

  /// This thread's block; made on the thread's first count into this registry.
  detail::Slot* ThreadSlots() {
    const detail::ThreadSlots& t = detail::t_slots;
    if (t.registry == id_) [[likely]]
      return t.slots;
    return attach();
  }

  struct Family;

 private:
  struct Block;
  detail::Slot* attach();
  Family& family(std::string_view name,
                 std::string_view help,
                 int type,
                 const Labels& labels,
                 std::span<const double> bounds);
  std::uint32_t take(std::size_t slots);
  // The series' values summed over the blocks, under mu_.
  std::uint64_t sum(std::uint32_t slot) const;

  const std::uint64_t id_;  // never reused, so a thread's stale entry never matches a new one
  // Families and blocks; a counting thread takes it only for its first count here.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<Block>>> blocks_;
  std::size_t used_ = 0;  // slots taken
};

inline void Counter::Inc(std::uint64_t n) const noexcept {
  if (registry_ != nullptr)
    detail::Bump(registry_->ThreadSlots()[slot_], n);
}

inline void Gauge::Add(std::int64_t n) const noexcept {
  // Two's complement: the blocks' unsigned sum wraps back to the signed total.
  if (registry_ != nullptr)
    detail::Bump(registry_->ThreadSlots()[slot_], static_cast<std::uint64_t>(n));
}

inline void Histogram::Observe(double v) const noexcept {
  if (registry_ == nullptr)
    return;
  detail::Slot* s = registry_->ThreadSlots() + slot_;
  std::uint32_t i = 0;
  while (i < bounds_ && v > bound_[i])
    ++i;
  detail::Bump(s[i], 1);
  detail::Slot& sum = s[bounds_ + 1];
  const double total = std::bit_cast<double>(sum.load(std::memory_order_relaxed)) + v;
  sum.store(std::bit_cast<std::uint64_t>(total), std::memory_order_relaxed);
}

/// Appends `v` as the text format writes a value: "+Inf", "-Inf", "NaN", an integer without a
/// fraction, else the shortest text that reads back as `v`.
void AppendValue(std::string& out, double v);

}  // namespace tessary::metrics

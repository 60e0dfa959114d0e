/*
 * Holds metric families with their series and renders them in the Prometheus text format.
 * Registration gives a stored series a slot index that means the same in every block; attach gives
 * each thread its own block, and Expose adds that index up over all blocks. A series with a read
 * function has no slot of its own and is evaluated during Expose. The families, blocks and slot
 * count are guarded by mu_: the Add methods, attach and Expose lock it, while family, take and sum
 * rely on the caller holding it.
 */
#include "metrics/registry.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tessary::metrics {

namespace {

// Unscoped, so the values convert to the plain int that family() and Family::type use.
enum Type : int { kCounter, kGauge, kHistogram };

constexpr std::string_view typeName(int type) {
  switch (type) {
    case kCounter:
      return "counter";
    case kGauge:
      return "gauge";
    default:
      return "histogram";
  }
}

// Colons are accepted for metric names but not for label names, and a digit may not come first:
// "a:b" passes only with `colon` set, "9a" never.
bool nameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

bool validName(std::string_view name, bool colon) {
  if (name.empty())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, colon))
      return false;
  }
  return true;
}

// One pass over the input, so backslashes added here are not escaped again. Quotes need escaping
// only in label values, which are quoted; help text is not.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// `a="x",b="y"`: the series' labels as they appear between the braces.
std::string formatLabels(const Labels& labels) {
  std::string out;
  // The given order is kept. family() rejects label names in another order, so equal label sets
  // give equal text, which addSeries compares to find duplicates.
  for (const auto& [name, value] : labels) {
    if (!out.empty())
      out += ',';
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
  }
  return out;
}

// NAME{LABELS[,EXTRA]} VALUE
void appendSample(std::string& out,
                  std::string_view name,
                  std::string_view suffix,
                  std::string_view labels,
                  std::string_view extra) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty())
      out += ',';
    out += extra;
    out += '}';
  }
  // Stops after the space: the caller appends the value and the newline.
  out += ' ';
}

// Each registry takes a new id, so the id attach stores beside the slot pointer tells it from an
// earlier registry at the same address.
std::atomic<std::uint64_t> g_next_registry{1};

}  // namespace

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // The 1e15 limit keeps the cast within int64 and exact. 3.0 prints as 3, while 0.25 takes the
    // branch below.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// One thread's copy of all slots, starting at zero. The alignment also rounds the size up to a
// multiple of 64, so two threads' blocks share no 64-byte line.
struct Registry::Block {
  alignas(64) std::array<detail::Slot, kSlots> slots{};
};

// families_ holds these by pointer, so a reference from family() stays valid as more are added.
// The bounds are filled once, at creation, which keeps the handles' pointers good.
struct Registry::Family {
  struct Series {
    std::string labels;  // formatted (formatLabels)
    // First slot of the series; left at 0 and not used when `read` is set.
    std::uint32_t slot = 0;
    std::function<double()> read;  // set for a value read at scrape
  };
  std::string name;
  std::string help;
  int type = kCounter;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // a histogram's; handles point into it
  std::vector<Series> series;
};

Registry::Registry() : id_(g_next_registry.fetch_add(1)) {}

Registry::~Registry() = default;

detail::Slot* Registry::attach() {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  Block* block = nullptr;
  for (auto& [thread, b] : blocks_) {
    // A thread's id may be reused once it has ended: the new thread goes on with its block.
    if (thread == self)
      block = b.get();
  }
  if (block == nullptr) {
    // The block sits behind a unique_ptr, so slot pointers given out earlier survive growth of
    // blocks_.
    blocks_.emplace_back(self, std::make_unique<Block>());
    block = blocks_.back().second.get();
  }
  detail::t_slots = {id_, block->slots.data()};
  return block->slots.data();
}

// Finds the family by name or creates it, throwing std::logic_error on a bad or conflicting
// registration. All checks come before families_ is changed.
Registry::Family& Registry::family(std::string_view name,
                                   std::string_view help,
                                   int type,
                                   const Labels& labels,
                                   std::span<const double> bounds) {
  const auto bug = [&](std::string_view why) {
    return std::logic_error(fmt::format("metric {}: {}", name, why));
  };
  if (!validName(name, true))
    throw bug("not a valid metric name");
  if (type == kCounter && !name.ends_with("_total"))
    throw bug("a counter's name ends in _total");
  for (const auto& [label, value] : labels) {
    if (!validName(label, false) || label.starts_with("__"))
      throw bug(fmt::format("not a valid label name: {}", label));
    // Expose adds its own le to every bucket sample, so a label of that name would appear twice.
    if (type == kHistogram && label == "le")
      throw bug("a histogram's series cannot have the label le");
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Bounds 1, 5, 5 fail at the third. Infinity is refused because Expose adds the +Inf bucket
    // itself; empty bounds pass and leave only that bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1]))
      throw bug("bucket bounds must be finite and increasing");
  }
  for (auto& f : families_) {
    if (f->name != name)
      continue;
    // Label values are not compared, since they are what tells series apart. The size check comes
    // first so that the loop below indexes both lists within range.
    bool same = f->type == type && f->help == help && f->label_names.size() == labels.size() &&
                std::equal(f->bounds.begin(), f->bounds.end(), bounds.begin(), bounds.end());
    for (std::size_t i = 0; same && i < labels.size(); ++i)
      same = f->label_names[i] == labels[i].first;
    if (!same)
      throw bug("registered before with another type, help, labels or buckets");
    return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = std::string(name);
  f->help = std::string(help);
  f->type = type;
  for (const auto& label : labels)
    f->label_names.push_back(label.first);
  f->bounds.assign(bounds.begin(), bounds.end());
  families_.push_back(std::move(f));
  return *families_.back();
}

std::uint32_t Registry::take(std::size_t slots) {
  // Checked before used_ changes, so a refused request takes nothing. With 10 slots used, a
  // request for 5 returns 10 and leaves 15 used.
  if (used_ + slots > kSlots)
    throw std::length_error("metrics: more than Registry::kSlots slots registered");
  const auto at = static_cast<std::uint32_t>(used_);
  used_ += slots;
  return at;
}

namespace {

template <typename F>
void addSeries(F& family, std::string labels, std::uint32_t slot, std::function<double()> read) {
  // A family without labels can hold just one series, as its label text is empty.
  for (const auto& s : family.series) {
    if (s.labels == labels)
      throw std::logic_error(fmt::format("metric {}: series {{{}}} registered twice", family.name,
                                         labels));
  }
  family.series.push_back({std::move(labels), slot, std::move(read)});
}

}  // namespace

Counter Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, kCounter, labels, {});
  std::string text = formatLabels(labels);
  const auto slot = take(1);
  addSeries(f, std::move(text), slot, nullptr);
  return Counter(this, slot);
}

Gauge Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, kGauge, labels, {});
  const auto slot = take(1);
  addSeries(f, formatLabels(labels), slot, nullptr);
  return Gauge(this, slot);
}

Histogram Registry::AddHistogram(std::string_view name,
                                 std::string_view help,
                                 std::span<const double> bounds,
                                 const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, kHistogram, labels, bounds);
  // One slot per bound, one for values above the last bound and one for the sum: 3 bounds take 5
  // slots.
  const auto slot = take(bounds.size() + 2);
  addSeries(f, formatLabels(labels), slot, nullptr);
  // The handle gets the family's copy of the bounds, as the caller's span may not last.
  return Histogram(this, slot, f.bounds.data(), static_cast<std::uint32_t>(f.bounds.size()));
}

// `read` runs later, on the thread calling Expose and with mu_ held, so it must not call back into
// members that lock it.
void Registry::AddCounterFunc(std::string_view name,
                              std::string_view help,
                              const Labels& labels,
                              std::function<double()> read) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, kCounter, labels, {});
  addSeries(f, formatLabels(labels), 0, std::move(read));
}

void Registry::AddGaugeFunc(std::string_view name,
                            std::string_view help,
                            const Labels& labels,
                            std::function<double()> read) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, kGauge, labels, {});
  addSeries(f, formatLabels(labels), 0, std::move(read));
}

// Each load is atomic but the total is no snapshot: updates made during the loop may or may not be
// counted.
std::uint64_t Registry::sum(std::uint32_t slot) const {
  std::uint64_t total = 0;
  for (const auto& [thread, block] : blocks_)
    total += block->slots[slot].load(std::memory_order_relaxed);
  return total;
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    appendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += typeName(f->type);
    out += '\n';
    for (const auto& s : f->series) {
      if (s.read) {
        appendSample(out, f->name, "", s.labels, "");
        AppendValue(out, s.read());
      } else if (f->type == kCounter) {
        appendSample(out, f->name, "", s.labels, "");
        fmt::format_to(std::back_inserter(out), "{}", sum(s.slot));
      } else if (f->type == kGauge) {
        appendSample(out, f->name, "", s.labels, "");
        // Unsigned addition wraps, so blocks may hold negative shares: 5 and 2^64 - 7 add up to
        // 2^64 - 2, which the cast reads as -2.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(sum(s.slot)));
      } else {
        std::uint64_t count = 0;
        std::string le;
        for (std::size_t i = 0; i <= f->bounds.size(); ++i) {
          // Slots count each bucket alone while the format wants running totals: 2, 3, 1 are
          // written as 2, 5, 6. The last total is also the _count value, so it always equals the
          // +Inf bucket.
          count += sum(s.slot + static_cast<std::uint32_t>(i));
          le = "le=\"";
          if (i < f->bounds.size()) {
            AppendValue(le, f->bounds[i]);
          } else {
            le += "+Inf";
          }
          le += '"';
          appendSample(out, f->name, "_bucket", s.labels, le);
          fmt::format_to(std::back_inserter(out), "{}\n", count);
        }
        double total = 0;
        // The sum follows the buckets: first slot 10 with 3 bounds puts it at 14. It holds the
        // bits of a double, so each block's value is decoded before adding; sum() would add the
        // bit patterns as integers.
        const auto at = s.slot + static_cast<std::uint32_t>(f->bounds.size()) + 1;
        for (const auto& [thread, block] : blocks_)
          total += std::bit_cast<double>(block->slots[at].load(std::memory_order_relaxed));
        appendSample(out, f->name, "_sum", s.labels, "");
        AppendValue(out, total);
        out += '\n';
        appendSample(out, f->name, "_count", s.labels, "");
        fmt::format_to(std::back_inserter(out), "{}", count);
      }
      // Ends the last sample of whichever branch ran; the histogram's earlier lines end
      // themselves.
      out += '\n';
    }
  }
  return out;
}

}  // namespace tessary::metrics

/*
 * Tests the metrics registry mostly through the text it exposes: metrics are added, counted on
 * through the handles they return, and the output of Expose is compared whole or read back one
 * series at a time with Sample. One group fixes the layout of the text and the way numbers are
 * written, another the registrations that must throw. The rest cover the limit on slots, handles
 * that belong to no registry, and counts kept apart by registry and added up across threads. No
 * registry is shared between tests, so their order does not matter.
 */
#include "metrics/registry.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/samples.hpp"

namespace tessary::metrics {
namespace {

using metricstest::Sample;

TEST(Registry, ExposesEveryTypeInTheTextFormat) {
  Registry r;
  // Holds a real newline and a single backslash. The expected HELP line has them as \n and \\,
  // since a raw newline would break the line in two.
  const std::string help = "Hits, by kind.\nA second line with a \\ in it.";
  const Counter a = r.AddCounter("app_hits_total", help, {{"kind", "a"}, {"path", "x\"y\\z\nw"}});
  // Same name, type, help and label names as the series above, so both come under a single HELP
  // and TYPE pair. The empty label value is still written, as path="".
  const Counter b = r.AddCounter("app_hits_total", help, {{"kind", "b"}, {"path", ""}});
  const Gauge level = r.AddGauge("app_level", "Level.");
  const double bounds[] = {0.5, 1, 2.5};
  const Histogram latency =
      r.AddHistogram("app_latency_seconds", "Latency.", bounds, {{"kind", "a"}});
  r.AddGaugeFunc("app_ratio", "Ratio.", {}, [] { return 0.25; });
  r.AddCounterFunc("app_kept_total", "Kept elsewhere.", {{"shard", "1"}}, [] { return 7.0; });
  a.Inc();
  a.Inc(2);
  b.Inc();
  level.Add(5);
  level.Dec();
  latency.Observe(0.5);  // a bound is its own bucket's
  // Bucket lines are cumulative: 0.5 counts in all of them, 0.75 from le="1" on and 3 only in
  // +Inf, which gives 1, 2, 2, 3. The sum is 0.5 + 0.75 + 3 = 4.25.
  latency.Observe(0.75);
  latency.Observe(3);
  // The whole text is compared, so order is fixed as well: metrics come out as they were
  // registered, not by name, which is why app_ratio stands before app_kept_total.
  EXPECT_EQ(r.Expose(),
            "# HELP app_hits_total Hits, by kind.\\nA second line with a \\\\ in it.\n"
            "# TYPE app_hits_total counter\n"
            "app_hits_total{kind=\"a\",path=\"x\\\"y\\\\z\\nw\"} 3\n"
            "app_hits_total{kind=\"b\",path=\"\"} 1\n"
            "# HELP app_level Level.\n"
            "# TYPE app_level gauge\n"
            "app_level 4\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{kind=\"a\",le=\"0.5\"} 1\n"
            "app_latency_seconds_bucket{kind=\"a\",le=\"1\"} 2\n"
            "app_latency_seconds_bucket{kind=\"a\",le=\"2.5\"} 2\n"
            "app_latency_seconds_bucket{kind=\"a\",le=\"+Inf\"} 3\n"
            "app_latency_seconds_sum{kind=\"a\"} 4.25\n"
            "app_latency_seconds_count{kind=\"a\"} 3\n"
            "# HELP app_ratio Ratio.\n"
            "# TYPE app_ratio gauge\n"
            "app_ratio 0.25\n"
            "# HELP app_kept_total Kept elsewhere.\n"
            "# TYPE app_kept_total counter\n"
            "app_kept_total{shard=\"1\"} 7\n");
}

TEST(Registry, ValuesAsTheTextFormatWritesThem) {
  const struct {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    // Text is compared rather than numbers, which also lets the NaN case work, as NaN never equals
    // itself.
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(Registry, RefusesWhatPrometheusWouldRefuse) {
  const double bounds[] = {1, 2};
  const double unordered[] = {2, 1};
  const struct {
    std::string name;
    // The cases that need bucket bounds capture the arrays above by reference, so those arrays
    // must outlive the loop that runs the cases.
    std::function<void(Registry&)> add;
    std::string error;
  } cases[] = {
      {"empty name", [](Registry& r) { r.AddGauge("", "h"); }, "not a valid metric name"},
      {"digit first", [](Registry& r) { r.AddGauge("1x", "h"); }, "not a valid metric name"},
      {"dash", [](Registry& r) { r.AddGauge("a-b", "h"); }, "not a valid metric name"},
      {"counter without _total", [](Registry& r) { r.AddCounter("hits", "h"); }, "_total"},
      {"label with a dash",
       [](Registry& r) { r.AddGauge("g", "h", {{"a-b", "v"}}); },
       "not a valid label name"},
      {"label reserved", [](Registry& r) { r.AddGauge("g", "h", {{"__x", "v"}}); }, "__x"},
      {"le on a histogram",
       [&](Registry& r) { r.AddHistogram("h_seconds", "h", bounds, {{"le", "1"}}); },
       "label le"},
      {"buckets out of order",
       [&](Registry& r) { r.AddHistogram("h_seconds", "h", unordered); },
       "increasing"},
      {"series twice",
       [](Registry& r) {
         // Both calls agree in name, type, help and labels, a function gauge being a gauge too, so
         // the repeated series is the only thing left to refuse.
         r.AddGauge("g", "h", {{"a", "1"}});
         r.AddGaugeFunc("g", "h", {{"a", "1"}}, [] { return 0.0; });
       },
       "registered twice"},
      {"other type",
       [](Registry& r) {
         // A gauge may end in _total. The name is chosen so that the counter passes its own suffix
         // check and fails on the type instead.
         r.AddGauge("g_total", "h");
         r.AddCounter("g_total", "h");
       },
       "another type"},
      {"other labels",
       [](Registry& r) {
         // The label value is the same and only its name differs: series of one metric must share
         // their label names.
         r.AddGauge("g", "h", {{"a", "1"}});
         r.AddGauge("g", "h", {{"b", "1"}});
       },
       "another type, help, labels"},
      {"other help",
       [](Registry& r) {
         r.AddGauge("g", "h");
         r.AddGauge("g", "other", {});
       },
       "another type, help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    try {
      c.add(r);
      // Reached only when the registration did not throw. The failure is recorded and the loop
      // goes on to the next case.
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      // Only a piece of the message is looked for, so the wording around it can change. An
      // exception not derived from std::logic_error would escape and fail the whole test.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(Registry, SlotsRunOutLoudly) {
  Registry r;
  const double bounds[] = {1, 2, 3};  // five slots
  // The label value differs on each turn, as a repeated series would be refused. The counters
  // leave five slots, the histogram takes exactly those, and the gauge after it is the first that
  // finds no room.
  for (std::size_t i = 0; i < Registry::kSlots - 5; ++i)
    r.AddCounter("c_total", "h", {{"i", std::to_string(i)}});
  r.AddHistogram("h_seconds", "h", bounds);
  EXPECT_THROW(r.AddGauge("g", "h"), std::length_error);
}

// These handles came from no registry, so there is nothing to read back: the test passes if the
// calls simply return.
TEST(Registry, DefaultHandlesCountNothing) {
  const Counter c;
  const Gauge g;
  const Histogram h;
  c.Inc();
  g.Dec();
  h.Observe(1);
}

TEST(Registry, ARegistryMadeWhereAnotherWasCountsAfresh) {
  // Registries made one after another often sit at the same address; the thread's cached block
  // of the one before must not be taken for the new one's.
  for (int round = 0; round < 3; ++round) {
    // Destroyed at the end of the round, which frees its address for the next one.
    Registry r;
    const Counter c = r.AddCounter("round_total", "h");
    c.Inc();
    EXPECT_EQ(Sample(r.Expose(), "round_total"), 1) << round;
  }
  // Two at once on one thread keep their counts apart.
  Registry one;
  Registry two;
  const Counter a = one.AddCounter("a_total", "h");
  const Counter b = two.AddCounter("a_total", "h");
  // The calls alternate between the registries, so the thread has to find the right block again
  // each time: 1 + 1 = 2 in one and 5 in the other.
  a.Inc();
  b.Inc(5);
  a.Inc();
  EXPECT_EQ(Sample(one.Expose(), "a_total"), 2);
  EXPECT_EQ(Sample(two.Expose(), "a_total"), 5);
}

TEST(Registry, ThreadsCountApartAndScrapesSumThem) {
  Registry r;
  const Counter hits = r.AddCounter("hits_total", "h");
  const Gauge open = r.AddGauge("open", "h");
  const double bounds[] = {1};
  const Histogram seen = r.AddHistogram("seen_seconds", "h", bounds);
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  // A scrape while the threads count sees every count grow, never shrink.
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      const auto now = Sample(r.Expose(), "hits_total");
      // A failed ASSERT leaves only this lambda, so the scraper ends and the join below still
      // returns.
      ASSERT_TRUE(now);
      EXPECT_GE(*now, last);
      last = *now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        hits.Inc();
        // Even threads observe 0.5, within the bound of 1, and odd ones 2, above it. With four
        // threads of each kind the le="1" bucket ends at 4 * 20000 = 80000 out of 160000.
        seen.Observe(t % 2 == 0 ? 0.5 : 2);
        // Half the threads open what the other half close.
        if (t % 2 == 0)
          open.Inc();
        else
          open.Dec();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Set only after the counting threads have ended, so scrapes can overlap all of their work.
  // Without it the scraper would loop forever and its join would hang.
  done = true;
  scraper.join();
  const std::string text = r.Expose();
  EXPECT_EQ(Sample(text, "hits_total"), kThreads * kEach);
  EXPECT_EQ(Sample(text, "open"), 0);
  EXPECT_EQ(Sample(text, "seen_seconds_bucket{le=\"1\"}"), kThreads / 2 * kEach);
  EXPECT_EQ(Sample(text, "seen_seconds_count"), kThreads * kEach);
  // Each pair of an even and an odd thread adds 0.5 + 2 = 2.5 per turn, so the sum is 80000 * 2.5
  // = 200000. Both values are exact in binary, so the doubles can be compared for equality.
  EXPECT_EQ(Sample(text, "seen_seconds_sum"), kThreads / 2 * kEach * 2.5);
  // Counts outlive the threads that made them.
  std::thread([&] { hits.Inc(); }).join();
  EXPECT_EQ(Sample(r.Expose(), "hits_total"), kThreads * kEach + 1);
}

}  // namespace
}  // namespace tessary::metrics

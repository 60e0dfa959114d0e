#include "log/logger.hpp"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::log {
namespace {

using namespace std::chrono;

class UTC : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UTC, TimeDropsTrailingZerosOfTheFraction) {
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20Z"},
      {nanoseconds(500'000'000), "2023-11-14T22:13:20.5Z"},
      {nanoseconds(123'456'789), "2023-11-14T22:13:20.123456789Z"},
      {nanoseconds(1'000), "2023-11-14T22:13:20.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(base + duration_cast<system_clock::duration>(c.frac)), c.want);
  }
}

TEST(Time, ZoneOffsetIsWrittenForLocalTime) {
  setenv("TZ", "Europe/Prague", 1);
  tzset();
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(FormatTime(t), "2023-11-14T23:13:20+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(UTC, RecordHasFixedKeysThenFieldsInCallOrder) {
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  const std::optional<std::int64_t> none;
  const std::string line = Logger::Format(t,
                                          Level::Info,
                                          "request complete",
                                          {{"method", "GET"},
                                           {"status", 200},
                                           {"ok", true},
                                           {"customer_id", none},
                                           {"cart_id", std::optional<std::int64_t>(7)}});
  EXPECT_EQ(line,
            R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"request complete",)"
            R"("method":"GET","status":200,"ok":true,"customer_id":null,"cart_id":7})"
            "\n");
}

TEST(JSONString, EscapesLikeAJSONEncoder) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {std::string("\n\t\x01", 3), R"("\n\t\u0001")"},
      {"\xC2\xA4", "\"\xC2\xA4\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::string all;
  Logger logger([&all](std::string_view line) { all.append(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i) logger.Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(all.data() + pos, nl - pos);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    EXPECT_EQ(line.find('{', 1), std::string_view::npos);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 500u);
}

}  // namespace
}  // namespace tessary::log

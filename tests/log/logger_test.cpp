#include "log/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "log/crash_flush.hpp"

namespace tessary::log {
namespace {

using namespace std::chrono;

// TZ belongs to the whole process and stays set after a test, so each fixture sets it again
// instead of relying on test order.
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
      {nanoseconds(10'203'040), "2023-11-14T22:13:20.01020304Z"},
      {nanoseconds(999'999'999), "2023-11-14T22:13:20.999999999Z"},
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
  // Puts UTC back, because the Prague zone would otherwise stay in force for later tests that
  // don't use the fixture.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(UTC, RecordHasFixedKeysThenFieldsInCallOrder) {
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  // An empty optional must still write its key, with null as the value, while a filled one writes
  // the bare number.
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

// The message, the keys and the text values are all escaped as JSON strings.
TEST_F(UTC, RecordEscapesMessageKeysAndValues) {
  // The two bytes E2 82 begin a three-byte character that never ends, and each becomes its own
  // replacement character. The byte 7F passes through unescaped. Some literals are split in two
  // because a hex escape would otherwise swallow following letters such as c and d.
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
      // Plain runs between escapes, multi-byte characters and invalid bytes keep their order.
      {"ab\xC2\xA4" "cd<ef\xFF" "gh\\ij\xE2\x82\xAC" "k\x7F",
       "\"ab\xC2\xA4" "cd\\u003cef\xEF\xBF\xBD" "gh\\\\ij\xE2\x82\xAC" "k\x7F\""},
  };
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  for (const auto& c : cases) {
    const std::string line = Logger::Format(t, Level::Info, c.in, {{c.in, c.in}});
    EXPECT_EQ(line,
              R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":)" + c.want + "," + c.want +
                  ":" + c.want + "}\n")
        << c.in;
  }
}

// Names spelled as literals are looked at when compiling: those with something to escape are
// escaped all the same, next to plain ones of every length up to two blocks.
TEST_F(UTC, LiteralKeysAreEscapedWhenTheyNeedIt) {
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  const std::string line = Logger::Format(t,
                                          Level::Info,
                                          "m",
                                          {{"a\"b", 1},
                                           {"<k>", 2},
                                           {"tab\t", 3},
                                           {"", 4},
                                           {"k", 5},
                                           {"exactly_16_bytes", 6},
                                           {"a_key_of_17_bytes", 6},
                                           {"a_key_of_twenty_nine_bytes_x", 7},
                                           {"caf\u00e9", 8}});
  EXPECT_EQ(line,
            R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"m","a\"b":1,"\u003ck\u003e":2,)"
            R"("tab\t":3,"":4,"k":5,"exactly_16_bytes":6,"a_key_of_17_bytes":6,)"
            R"("a_key_of_twenty_nine_bytes_x":7,)"
            "\"caf\u00e9\":8}\n");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::string all;
  // The sink appends without a lock, which holds only because the logger calls it from one thread
  // at a time; the test reads the string after Flush.
  Logger logger([&all](std::string_view line) { all.append(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i) logger.Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  logger.Flush();
  std::size_t lines = 0;
  std::size_t pos = 0;
  // Holds for each thread the i expected next: after a line with i 41, the next from that thread
  // must carry 42.
  std::vector<std::int64_t> next(8, 0);
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(all.data() + pos, nl - pos);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    // No field here contains a brace, so a second one would mean two records ran together.
    EXPECT_EQ(line.find('{', 1), std::string_view::npos);
    // Each thread's lines come in the order it logged them, none missing.
    const auto record = boost::json::parse(line).as_object();
    const auto t = static_cast<std::size_t>(record.at("thread").as_int64());
    ASSERT_LT(t, next.size());
    EXPECT_EQ(record.at("i").as_int64(), next[t]) << line;
    next[t] = record.at("i").as_int64() + 1;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 500u);
  EXPECT_EQ(logger.Dropped(), 0u);
}

// A sink whose first line holds the writer thread until Open(), so a test can fill buffers
// while nothing is being written.
class GatedSink {
 public:
  // The returned function keeps a pointer to this object, so the gate must outlive the logger.
  // Waiting releases mu_, which lets WaitEntered and Open take the lock while the writer is held.
  Sink sink() {
    return [this](std::string_view line) {
      std::unique_lock lock(mu_);
      if (!open_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
      }
      lines_.emplace_back(line);
    };
  }
  // Call this before Open. A line that finds the gate already open does not set entered_, so
  // waiting for it would never end.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      out.emplace_back(boost::json::parse(l).as_object().at("msg").as_string());
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

// Every call a nanosecond later than the one before.
Clock tickingClock() {
  // The counter is shared by copies of the lambda and atomic, so threads get distinct times. It
  // steps by 1000 nanoseconds: the first three calls give 0, 1 and 2 microseconds past the base,
  // which also differ on a clock that counts in microseconds.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  return [ticks] {
    return system_clock::time_point(seconds(1'700'000'000)) +
           duration_cast<system_clock::duration>(nanoseconds(ticks->fetch_add(1000)));
  };
}

TEST(Logger, LinesOfSeveralThreadsComeOutInTheOrderTheyWereLogged) {
  GatedSink gate;
  Logger logger(gate.sink(), tickingClock());
  std::binary_semaphore go(0);
  // This thread's buffer is registered before the main thread's, and gets the later line.
  std::thread other([&] {
    logger.Info("warm-up");
    go.acquire();
    logger.Info("second");
  });
  gate.WaitEntered();  // the writer holds "warm-up"
  logger.Info("first");
  go.release();
  // Both lines must be waiting in their buffers before the gate opens. Taking buffers in the order
  // they were registered would then give "second" before "first"; only ordering by time passes.
  other.join();
  gate.Open();
  logger.Flush();
  EXPECT_EQ(gate.Messages(), (std::vector<std::string>{"warm-up", "first", "second"}));
}

TEST(Logger, AFullBufferDropsAndCountsLinesInsteadOfWaiting) {
  struct Case {
    const char* name;
    // Zero lets the report come out by the time Flush returns, while an hour holds it back until
    // the logger is destroyed.
    milliseconds report_interval;
    bool reported_before_destruction;
  } cases[] = {
      {"periodic report", milliseconds(0), true},
      {"report at destruction", hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSink gate;
    std::optional<Logger> logger(std::in_place,
                                 Options{.sink = gate.sink(),
                                         .thread_buffer_bytes = 4096,
                                         .drop_report_interval = c.report_interval});
    // The writer takes this line and stops inside the sink, so nothing drains the buffer while the
    // loop below overfills it.
    logger->Info("gate");
    gate.WaitEntered();
    constexpr int kLines = 200;  // far more than 4 KiB holds
    for (int i = 0; i < kLines; ++i) logger->Info("line", {{"i", i}, {"pad", "0123456789"}});
    const std::uint64_t dropped = logger->Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
    gate.Open();
    logger->Flush();
    auto lines = gate.Lines();
    const bool reported =
        !lines.empty() && lines.back().find("\"log lines dropped\"") != std::string::npos;
    EXPECT_EQ(reported, c.reported_before_destruction);
    // Destruction must write a report still owed, but not repeat one already written, so both
    // cases end with exactly one.
    logger.reset();
    lines = gate.Lines();
    // The gate, the lines that fitted (the first ones, in order), then one report.
    const std::size_t kept = kLines - dropped;
    // If 150 of the 200 lines were dropped, 50 were kept and 52 are expected: the gate, the 50 and
    // the report.
    ASSERT_EQ(lines.size(), 1 + kept + 1);
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(boost::json::parse(lines[1 + i]).as_object().at("i").as_int64(),
                static_cast<std::int64_t>(i));
    }
    const auto report = boost::json::parse(lines.back()).as_object();
    EXPECT_EQ(report.at("level"), "ERROR");
    EXPECT_EQ(report.at("msg"), "log lines dropped");
    EXPECT_EQ(report.at("dropped").as_int64(), static_cast<std::int64_t>(dropped));
  }
}

TEST(Logger, ALineLargerThanTheBufferIsDroppedWhole) {
  GatedSink gate;
  gate.Open();
  Logger logger(Options{.sink = gate.sink(), .thread_buffer_bytes = 4096});
  logger.Info(std::string(10'000, 'x'));
  logger.Info("after");
  logger.Flush();
  EXPECT_EQ(logger.Dropped(), 1u);
  EXPECT_EQ(gate.Messages().front(), "after");
}

TEST(Logger, DestructionWritesEverythingLoggedBefore) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  struct Case {
    const char* name;
    bool to_file;
  } cases[] = {{"sink", false}, {"file descriptor", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string all;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    Options options;
    // A record here takes under 100 bytes, so the 5000 of one thread need less than 500,000 of the
    // 4,194,304 bytes.
    options.thread_buffer_bytes = 4 << 20;  // room for every line: nothing may be dropped
    if (c.to_file) {
      options.fd = fileno(file);
    } else {
      options.sink = [&](std::string_view line) {
        std::lock_guard lock(mu);
        all.append(line);
      };
    }
    {
      // The inner block ends the logger with no Flush, so the checks below depend on its
      // destructor writing what is still buffered.
      Logger logger(options);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
          for (int i = 0; i < kLines; ++i) logger.Info("line", {{"thread", t}, {"i", i}});
        });
      }
      for (auto& th : threads) th.join();
      // Logged after the joins, so it must come out last, as bare text and a newline without a
      // JSON record.
      logger.Plain("last");
    }
    if (c.to_file) {
      // The logger's writes through the descriptor left the file position at the end, so reading
      // has to start over.
      std::rewind(file);
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) all.append(buf, n);
    }
    std::fclose(file);
    std::size_t lines = 0;
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines + 1));
    EXPECT_TRUE(all.ends_with("\nlast\n"));
  }
}

// Lines logged while the writer is going to sleep without a deadline (nothing came for a whole
// interval) are written without anyone flushing: the writer either sees them before it sleeps
// or is woken by them. Lines come from two threads, at moments spread over the writer's way to
// sleep.
TEST(Logger, LinesLoggedAsTheWriterFallsAsleepArriveWithoutAFlush) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  Options options;
  options.batch_interval = milliseconds(1);
  options.sink = [&](std::string_view) {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  };
  Logger logger(options);
  constexpr std::size_t kRounds = 100;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // 0 to 3.3 ms: before, at and after the writer's last empty look.
    std::this_thread::sleep_for(microseconds(round % 12 * 300));
    if (round % 2 == 0) {
      logger.Info("line", {{"round", round}});
    } else {
      std::thread([&] { logger.Info("line", {{"round", round}}); }).join();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return arrived == round + 1; }))
        << "round " << round << ": the line was not written";
  }
}

// The writer thread carries a name that top -H, perf and the benchmarks find it by.
TEST(Logger, WriterThreadIsNamedForAsLongAsTheLoggerLives) {
  const auto writers = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "log writer" ? 1 : 0;
    }
    return n;
  };
  const int before = writers();
  {
    Logger logger;
    // The name is set by the thread itself, as it starts.
    int seen = before;
    for (int i = 0; i < 500 && seen == before; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
      seen = writers();
    }
    EXPECT_EQ(seen, before + 1);
  }
  EXPECT_EQ(writers(), before);
}

TEST(Logger, ANewLoggerDoesNotWriteIntoAnEndedOnesBuffer) {
  GatedSink first;
  GatedSink second;
  first.Open();
  second.Open();
  std::optional<Logger> logger(std::in_place, first.sink());
  logger->Info("a");
  logger.reset();
  logger.emplace(second.sink());  // same storage, so the same address
  // A buffer remembered for this thread by the logger's address alone would match here, and the
  // line would go to the ended logger's buffer.
  logger->Info("b");
  logger.reset();
  EXPECT_EQ(first.Messages(), std::vector<std::string>{"a"});
  EXPECT_EQ(second.Messages(), std::vector<std::string>{"b"});
}

// All that `fd` holds from its start (a file) or holds now (a pipe's read end).
std::string readAll(int fd, bool from_start) {
  std::string all;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = from_start ? ::pread(fd, buf, sizeof buf, at) : ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return all;
    all.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The "i" fields of the whole JSON lines in `text` with message `msg`, in order.
std::vector<std::int64_t> numbered(std::string_view text, std::string_view msg) {
  std::vector<std::int64_t> out;
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string_view::npos;
       pos = nl + 1) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(text.substr(pos, nl - pos), ec);
    if (!ec && value.is_object() && value.as_object().at("msg").is_string() &&
        value.as_object().at("msg").as_string() == msg)
      out.push_back(value.as_object().at("i").as_int64());
  }
  return out;
}

// Runs `child` in a forked process and returns its wait status; a child still alive after a
// generous bound is killed, and the test fails instead of hanging.
int runChild(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // no core files from the tests
    // Nor the dying process's own report (a sanitizer's, the terminate handler's).
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    child();
    ::_exit(0);
  }
  int status = 0;
  for (const auto give_up = steady_clock::now() + seconds(60);;) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return status;
    if (steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child process did not end";
      return status;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// A process that dies of a fatal signal or std::terminate first writes out the lines still
// queued; then it dies exactly as it would have without the flush.
TEST(LoggerCrash, LinesQueuedWhenTheProcessDiesAreWrittenFirst) {
  struct Case {
    const char* name;
    void (*die)();
  } cases[] = {
      {"abort", [] { std::abort(); }},
      {"an exception nobody catches",
       [] { std::thread([] { throw std::runtime_error("escaped"); }).join(); }},
      {"a segmentation fault",
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile char*>(page) = 1;
       }},
      {"SIGBUS", [] { ::raise(SIGBUS); }},
      {"SIGFPE", [] { ::raise(SIGFPE); }},
      {"SIGILL", [] { ::raise(SIGILL); }},
  };
  constexpr int kQueued = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the child wrote, and how it ended, with the flush and without it.
    const auto run = [&c](bool flush) {
      std::FILE* file = std::tmpfile();
      const int fd = fileno(file);
      const int status = runChild([&] {
        // After its first batch the writer waits an hour for the next: the lines after the
        // first stay queued until the process dies.
        Logger logger(Options{.fd = fd, .batch_interval = hours(1), .batch_bytes = 1 << 30});
        std::optional<FlushOnCrash> on_crash;
        if (flush)
          on_crash.emplace(logger);
        logger.Info("written");
        for (int i = 0; readAll(fd, true).find("written") == std::string::npos; ++i) {
          if (i == 10'000)
            ::_exit(3);
          std::this_thread::sleep_for(milliseconds(1));
        }
        for (int i = 0; i < kQueued; ++i)
          logger.Info("queued", {{"i", i}});
        c.die();
      });
      std::string text = readAll(fd, true);
      std::fclose(file);
      return std::make_pair(status, text);
    };
    const auto [without_status, without_text] = run(false);
    ASSERT_FALSE(WIFEXITED(without_status) && WEXITSTATUS(without_status) == 3)
        << "the first line was never written";
    // The fixture holds the lines back: without the flush they die with the process.
    ASSERT_TRUE(numbered(without_text, "queued").empty()) << without_text;

    const auto [status, text] = run(true);
    EXPECT_EQ(status, without_status) << "it dies another way";
    EXPECT_TRUE(text.starts_with("{") && text.find("\"written\"") != std::string::npos) << text;
    std::vector<std::int64_t> want(kQueued);
    for (int i = 0; i < kQueued; ++i)
      want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(numbered(text, "queued"), want);
  }
}

// The end of a logger whose output stopped draining (a pipe nobody reads) waits for it only
// until the exit deadline, whether the writer was already stuck on it or meets it at the end.
TEST(Logger, DestructionGivesUpOnAnOutputThatStopsTakingLines) {
  struct Case {
    const char* name;
    bool full_before;  // the pipe is full before the first line; else the lines fill it
  } cases[] = {{"full before", true}, {"filled by the lines", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int in = ends[0];
    const int out = ends[1];
    if (c.full_before) {
      ::fcntl(out, F_SETFL, O_NONBLOCK);
      const std::string junk(4096, 'x');
      while (::write(out, junk.data(), junk.size()) > 0) {
      }
      ::fcntl(out, F_SETFL, 0);  // the logger gets a blocking descriptor, as stdout is
    }
    auto logger = std::make_unique<Logger>(
        Options{.fd = out, .thread_buffer_bytes = 4 << 20, .exit_timeout = milliseconds(200)});
    const int capacity = ::fcntl(out, F_GETPIPE_SZ);
    const int lines = 4 * capacity / 60;  // each line is longer than 60 bytes
    for (int i = 0; i < lines; ++i)
      logger->Info("line", {{"i", i}});
    if (!c.full_before) {
      // The writer has begun, and the lines are more than the pipe holds: it gets stuck in the
      // middle of its batch.
      pollfd p{in, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    }
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    std::thread ender([&] {
      logger.reset();
      ended.set_value();
    });
    const bool ended_in_time = ended_future.wait_for(seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended_in_time) << "destruction waits on the stalled pipe";
    // A reader at last: lets a stuck writer finish, so a failing test still ends.
    while (ended_future.wait_for(milliseconds(0)) != std::future_status::ready) {
      char buf[65536];
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1)
        (void)::read(in, buf, sizeof buf);
    }
    ender.join();
    ::close(out);
    if (!c.full_before && ended_in_time) {
      // What the pipe took: the first lines, whole and in order (the last may be cut).
      const std::vector<std::int64_t> got = numbered(readAll(in, false), "line");
      ASSERT_FALSE(got.empty());
      EXPECT_LT(got.size(), static_cast<std::size_t>(lines));
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], static_cast<std::int64_t>(i));
    }
    ::close(in);
  }
}

}  // namespace
}  // namespace tessary::log

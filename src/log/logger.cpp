#include "log/logger.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/text.hpp"
#include "log/thread_buffer.hpp"

namespace tessary::log {
namespace {

// The second-resolution part of a timestamp ("2023-11-14T23:13:20") and its zone suffix ("Z",
// "+01:00"), kept per thread: localtime_r takes glibc's global time-zone lock on every call, and
// log lines come several per request from every I/O thread. The zone as tzset() last set it is
// part of the key, so a changed TZ is noticed.
struct SecondText {
  time_t secs = 0;
  long zone = 0;
  const char* zoneName = nullptr;
  bool valid = false;
  std::array<char, 32> head{};
  std::size_t headLen = 0;
  std::array<char, 8> tail{};
  std::size_t tailLen = 0;
};

const SecondText& secondText(time_t secs) {
  thread_local SecondText cache;
  if (cache.valid && cache.secs == secs && cache.zone == ::timezone &&
      cache.zoneName == ::tzname[0]) {
    return cache;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  auto head = fmt::format_to_n(cache.head.data(),
                               cache.head.size(),
                               "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                               tm.tm_year + 1900,
                               tm.tm_mon + 1,
                               tm.tm_mday,
                               tm.tm_hour,
                               tm.tm_min,
                               tm.tm_sec);
  cache.headLen = std::min(head.size, cache.head.size());
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    cache.tail[0] = 'Z';
    cache.tailLen = 1;
  } else {
    const long a = off < 0 ? -off : off;
    auto tail = fmt::format_to_n(cache.tail.data(),
                                 cache.tail.size(),
                                 "{}{:02}:{:02}",
                                 off < 0 ? '-' : '+',
                                 a / 3600,
                                 (a % 3600) / 60);
    cache.tailLen = std::min(tail.size, cache.tail.size());
  }
  cache.secs = secs;
  cache.zone = ::timezone;
  cache.zoneName = ::tzname[0];
  cache.valid = true;
  return cache;
}

// The most bytes writeTime writes.
constexpr std::size_t kTimeBound = sizeof(SecondText::head) + 10 + sizeof(SecondText::tail);

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes whole fixed-size pieces and moves past the bytes that count (the room is kTimeBound),
// so no copy here has a length known only at run time.
char* writeTime(char* out, std::chrono::system_clock::time_point time) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long long frac = ns_total % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const SecondText& st = secondText(secs);
  std::memcpy(out, st.head.data(), sizeof st.head);
  out += st.headLen;
  if (frac != 0) {
    auto f = static_cast<std::uint32_t>(frac);
    const auto pair = [](char* at, std::uint32_t two) {
      std::memcpy(at, &kDigitPairs[2 * two], 2);
    };
    out[0] = '.';
    out[1] = static_cast<char>('0' + f / 100'000'000);
    f %= 100'000'000;
    pair(out + 2, f / 1'000'000);
    pair(out + 4, f / 10'000 % 100);
    pair(out + 6, f / 100 % 100);
    pair(out + 8, f % 100);
    std::size_t len = 10;
    while (out[len - 1] == '0')
      --len;
    out += len;
  }
  std::memcpy(out, st.tail.data(), sizeof st.tail);
  return out + st.tailLen;
}

void appendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + kTimeBound, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(writeTime(data + old, time) - data);
  });
}

template <std::size_t N>
char* put(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

// The most bytes a field's value takes in a line: 20 digits and a sign for an integer.
std::size_t valueBound(const Value& value) {
  const auto* text = std::get_if<std::string_view>(&value.Get());
  return text != nullptr ? text::JSONStringBound(text->size()) : 24;
}

char* writeValue(char* out, const Value& value) {
  return std::visit(
      [out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return put(out, "null");
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? put(out, "true") : put(out, "false");
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return text::WriteJSONString(out, v);
        } else {
          return std::to_chars(out, out + 24, v).ptr;  // 24 bytes hold any 64-bit value
        }
      },
      value.Get());
}

// One line, written through a single buffer sized for its worst case: a request's line costs
// one pass over its texts, not an append per piece.
void formatTo(std::string& line,
              std::chrono::system_clock::time_point time,
              Level level,
              std::string_view msg,
              std::initializer_list<Field> fields) {
  std::size_t bound = sizeof("{\"time\":\"\",\"level\":\"ERROR\",\"msg\":}\n") + kTimeBound +
                      text::JSONStringBound(msg.size());
  for (const Field& f : fields)
    bound += 2 + text::JSONStringBound(f.key.Text().size()) + valueBound(f.value);
  const std::size_t old = line.size();
  line.resize_and_overwrite(old + bound, [&](char* data, std::size_t) {
    char* out = put(data + old, "{\"time\":\"");
    out = writeTime(out, time);  // digits, '-', ':', '.', '+', 'Z': nothing to escape
    out = level == Level::Info   ? put(out, "\",\"level\":\"INFO\"")
          : level == Level::Warn ? put(out, "\",\"level\":\"WARN\"")
                                 : put(out, "\",\"level\":\"ERROR\"");
    out = put(out, ",\"msg\":");
    out = text::WriteJSONString(out, msg);
    for (const Field& f : fields) {
      *out++ = ',';
      if (const char* name = f.key.Inline()) {
        // The key's room (JSONStringBound) holds the whole 16 bytes and the quotes.
        *out++ = '"';
        std::memcpy(out, name, Key::kInline);
        out += f.key.Text().size();
        *out++ = '"';
      } else {
        out = f.key.Plain() ? text::WritePlainJSONString(out, f.key.Text())
                            : text::WriteJSONString(out, f.key.Text());
      }
      *out++ = ':';
      out = writeValue(out, f.value);
    }
    out = put(out, "}\n");
    return static_cast<std::size_t>(out - data);
  });
}

std::int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// CLOCK_MONOTONIC in nanoseconds; clock_gettime is async-signal-safe, unlike the chrono call
// as far as the standard says.
std::int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::int64_t kNoDeadline = INT64_MAX;

// How long one wait for the output lasts before the deadline is read again: the destructor may
// set one while the writer waits.
constexpr int kWaitSliceMillis = 100;

// Writes `data` to `fd` and returns how many bytes went out: all of them, or fewer when the
// output failed or did not take the rest by `deadline` (CLOCK_MONOTONIC nanoseconds, read again
// after every wait). It waits in poll(2), never in write(2), and writes at most `piece` bytes
// after each poll: a pipe that polls writable has a free page, which takes a piece of PIPE_BUF
// whole even on a blocking descriptor. Past the deadline it still writes what the output takes
// without waiting (a regular file takes everything). Async-signal-safe.
std::size_t writeBounded(int fd,
                         std::string_view data,
                         std::size_t piece,
                         const std::atomic<std::int64_t>& deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    int wait = kWaitSliceMillis;
    if (const std::int64_t until = deadline.load(std::memory_order_relaxed); until != kNoDeadline) {
      const std::int64_t left = until - monotonicNanos();
      wait = left <= 0
                 ? 0
                 : static_cast<int>(std::min<std::int64_t>(kWaitSliceMillis, left / 1'000'000 + 1));
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR)
      return done;
    if (ready <= 0) {
      if (wait == 0)
        return done;  // past the deadline and the output takes nothing now
      continue;
    }
    const ssize_t n = ::write(fd, data.data() + done, std::min(piece, data.size() - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      return done;  // logging never fails a request
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A thread's buffers, one per logger it has logged to; each is handed back as the thread ends.
struct ThreadBuffers {
  struct Entry {
    std::uint64_t logger;
    std::shared_ptr<ThreadBuffer> buffer;
  };
  std::vector<Entry> entries;  // the most recently used first
  ~ThreadBuffers() {
    for (auto& e : entries) e.buffer->abandoned.store(true, std::memory_order_release);
  }
};
thread_local ThreadBuffers t_buffers;

// Per-thread scratch where records are formatted before they are copied into the buffer.
thread_local std::string t_line;
constexpr std::size_t kScratchKeep = 64 * 1024;

std::atomic<std::uint64_t> g_next_logger{1};

// Largest single write: batches are cut here so one write(2) stays reasonable.
constexpr std::size_t kMaxWrite = 256 * 1024;

// A regular file never holds a write back; anything else (a pipe, a socket, a terminal) may stop
// draining, so it is written in pieces that a writable one takes without blocking.
std::size_t writePiece(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    return kMaxWrite;
  return PIPE_BUF;
}

// Who writes to the output: the writer thread while it drains, a crash flush from then on.
enum Output : int { kIdle, kWriterThread, kCrash };

}  // namespace

/// The writer thread and everything it shares with the logging threads.
struct Logger::Writer {
  explicit Writer(Options o)
      : opt(std::move(o)),
        id(g_next_logger.fetch_add(1)),
        piece(opt.sink ? 0 : writePiece(opt.fd)) {
    if (opt.batch_bytes == 0)
      opt.batch_bytes = 1;
  }

  Options opt;
  const std::uint64_t id;  // never reused, so a thread's stale entry never matches a new logger
  const std::size_t piece;  // the most bytes written to the descriptor after one poll

  // The end: a deadline once the logger stops (or a crash flush runs), and the lines the output
  // had not taken by then.
  std::atomic<std::int64_t> deadline{kNoDeadline};
  std::atomic<std::uint64_t> cut_off{0};
  // Taken by the writer thread for each round of draining and by a crash flush for good, so the
  // two never read the buffers or write at once (see Output).
  std::atomic<int> output{kIdle};
  std::atomic<bool> crash_flushing{false};  // a crash flush runs (in some thread)
  std::atomic<pid_t> thread_id{0};          // the writer thread's, for a crash flush to tell

  // Buffers of the threads that have logged here (registration only: once per thread).
  mutable std::mutex registry_mu;
  std::vector<std::shared_ptr<ThreadBuffer>> registry;
  std::uint64_t registry_version = 0;
  std::uint64_t dropped_gone = 0;  // dropped counts of buffers already freed
  // Lines handed to the sink or descriptor, counted as drops are: the lines queued together
  // by one WriteLines call once. Only the writer thread writes it: no locked instruction.
  std::atomic<std::uint64_t> written{0};

  // Wake-ups and flush requests.
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::atomic<bool> sleeping{false};  // the writer waits without a deadline
  std::atomic<bool> wake{false};
  bool stop = false;
  bool exited = false;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;

  std::thread thread;

  // The writer thread's own state.
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  std::uint64_t buffers_version = ~std::uint64_t{0};
  std::string batch;
  std::uint64_t reported = 0;
  std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();

  ThreadBuffer* bufferForThisThread() {
    auto& entries = t_buffers.entries;
    for (std::size_t i = 0; i < entries.size();) {
      if (entries[i].logger == id) {
        if (i != 0)
          std::swap(entries[0], entries[i]);
        return entries[0].buffer.get();
      }
      if (entries[i].buffer->closed.load(std::memory_order_acquire)) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    auto buffer = std::make_shared<ThreadBuffer>(opt.thread_buffer_bytes);
    {
      std::lock_guard lock(registry_mu);
      registry.push_back(buffer);
      ++registry_version;
    }
    entries.insert(entries.begin(), {id, buffer});
    return buffer.get();
  }

  // After a push: wake a writer that sleeps without a deadline, or nudge a batching one when
  // this thread has produced another `batch_bytes`.
  void afterPush(std::uint64_t before, std::uint64_t after) {
    if (sleeping.load(std::memory_order_seq_cst)) {
      {
        std::lock_guard lock(mu);
        wake.store(true, std::memory_order_relaxed);
      }
      cv.notify_one();
      return;
    }
    if (before / opt.batch_bytes != after / opt.batch_bytes &&
        !wake.load(std::memory_order_relaxed)) {
      wake.store(true, std::memory_order_relaxed);
      cv.notify_one();  // a lost nudge only delays the batch to its interval
    }
  }

  void refreshBuffers() {
    std::lock_guard lock(registry_mu);
    if (buffers_version == registry_version)
      return;
    buffers = registry;
    buffers_version = registry_version;
  }

  bool anyPending() {
    std::lock_guard lock(registry_mu);
    for (const auto& b : registry) {
      if (b->Head() != b->Tail())
        return true;
    }
    return false;
  }

  std::uint64_t totalDropped() const {
    std::lock_guard lock(registry_mu);
    std::uint64_t n = dropped_gone;
    for (const auto& b : registry) n += b->Dropped();
    return n + cut_off.load(std::memory_order_relaxed);
  }

  bool pastDeadline() const {
    const std::int64_t until = deadline.load(std::memory_order_relaxed);
    return until != kNoDeadline && monotonicNanos() >= until;
  }

  void emit() {
    if (batch.empty())
      return;
    if (opt.sink) {
      std::string_view rest = batch;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        try {
          opt.sink(rest.substr(0, len));
        } catch (...) {
          // A failing sink loses that line; it must not end the writer thread.
        }
        rest.remove_prefix(len);
      }
    } else {
      const std::size_t wrote = writeBounded(opt.fd, batch, piece, deadline);
      if (wrote < batch.size() && pastDeadline()) {
        // Every line whose end did not go out, a line cut in the middle among them.
        const auto rest = std::string_view(batch).substr(wrote);
        cut_off.fetch_add(static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')),
                          std::memory_order_relaxed);
      }
    }
    batch.clear();
  }

  // Moves every published entry into the output, merging the threads' entries by time, and
  // returns how many entries it wrote.
  std::size_t drain() {
    refreshBuffers();
    struct Cursor {
      ThreadBuffer* buffer;
      std::uint64_t pos;
      std::uint64_t end;
      std::int64_t time;
      std::uint32_t len;
    };
    std::vector<Cursor> cursors;
    for (const auto& b : buffers) {
      const std::uint64_t end = b->Head();
      const std::uint64_t pos = b->Tail();
      if (pos == end)
        continue;
      Cursor c{b.get(), pos, end, 0, 0};
      b->ReadHeader(pos, c.time, c.len);
      cursors.push_back(c);
    }
    std::size_t entries = 0;
    while (!cursors.empty()) {
      std::size_t pick = 0;
      for (std::size_t i = 1; i < cursors.size(); ++i) {
        if (cursors[i].time < cursors[pick].time)
          pick = i;
      }
      Cursor& c = cursors[pick];
      c.buffer->AppendText(c.pos, c.len, batch);
      ++entries;
      c.pos += ThreadBuffer::kHeader + c.len;
      if (c.pos == c.end) {
        c.buffer->Release(c.pos);
        cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(pick));
      } else {
        c.buffer->ReadHeader(c.pos, c.time, c.len);
      }
      if (batch.size() >= kMaxWrite) {
        emit();
        for (auto& other : cursors) other.buffer->Release(other.pos);
      }
    }
    emit();
    written.store(written.load(std::memory_order_relaxed) + entries, std::memory_order_relaxed);
    return entries;
  }

  void reportDrops(bool stopping) {
    const std::uint64_t total = totalDropped();
    if (total == reported)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (!stopping && now - last_report < opt.drop_report_interval)
      return;
    // The lines a thread kept before its drops were counted go out before the report.
    drain();
    const auto time = opt.clock ? opt.clock() : std::chrono::system_clock::now();
    formatTo(batch, time, Level::Error, "log lines dropped", {{"dropped", total - reported}});
    reported = total;
    last_report = now;
    emit();
    written.store(written.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Frees the buffers of threads that have ended, once everything in them was written.
  void forgetEnded() {
    std::lock_guard lock(registry_mu);
    const auto before = registry.size();
    std::erase_if(registry, [this](const std::shared_ptr<ThreadBuffer>& b) {
      if (!b->abandoned.load(std::memory_order_acquire) || b->Head() != b->Tail())
        return false;
      dropped_gone += b->Dropped();
      return true;
    });
    if (registry.size() != before)
      ++registry_version;
  }

  // The crash flush's half of Output: waits (up to `until`) for a round of the writer thread to
  // end, unless the writer thread is the one crashing. Async-signal-safe.
  bool takeOutputForCrash(const std::atomic<std::int64_t>& until) {
    // A writer stalled on its output gives up its batch at the same time.
    deadline.store(std::min(deadline.load(), until.load()));
    for (;;) {
      int seen = kIdle;
      if (output.compare_exchange_strong(seen, kCrash, std::memory_order_acq_rel) || seen == kCrash)
        return true;
      if (thread_id.load() == ::gettid() || monotonicNanos() >= until.load())
        return false;
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }

  // Writes what the buffers hold, merged by time as drain() does, but entry by entry from where
  // it lies in the ring: nothing is copied or allocated. Async-signal-safe.
  void writeQueuedForCrash(const std::atomic<std::int64_t>& until) {
    // The registry when its lock is free; else the writer thread's copy, which only the holder
    // of the output touches. A lock held by the crashing thread itself is never waited for.
    const bool locked = registry_mu.try_lock();
    const auto& list = locked ? registry : buffers;
    // Only the bytes queued now: threads that go on logging cannot keep the flush going.
    std::uint64_t budget = 0;
    for (const auto& b : list)
      budget += b->Head() - b->Tail();
    bool taking = true;
    while (taking && budget > 0) {
      ThreadBuffer* pick = nullptr;
      std::int64_t pick_time = 0;
      std::uint32_t pick_len = 0;
      for (const auto& b : list) {
        if (b->Head() == b->Tail())
          continue;
        std::int64_t time = 0;
        std::uint32_t len = 0;
        b->ReadHeader(b->Tail(), time, len);
        if (pick == nullptr || time < pick_time) {
          pick = b.get();
          pick_time = time;
          pick_len = len;
        }
      }
      if (pick == nullptr)
        break;
      const std::uint64_t at = pick->Tail();
      for (std::string_view text : pick->TextPieces(at, pick_len))
        taking = taking && writeBounded(opt.fd, text, piece, until) == text.size();
      const std::uint64_t size = ThreadBuffer::kHeader + pick_len;
      pick->Release(at + size);
      budget -= std::min(budget, size);
    }
    if (locked)
      registry_mu.unlock();
  }

  void crashFlush() {
    if (opt.sink)
      return;
    if (crash_flushing.exchange(true))
      return;  // another thread's crash is being flushed
    const std::atomic<std::int64_t> until{
        monotonicNanos() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(opt.exit_timeout).count()};
    if (takeOutputForCrash(until))
      writeQueuedForCrash(until);
    crash_flushing.store(false);
  }

  void run() {
    thread_id.store(::gettid());
    for (;;) {
      std::uint64_t ticket = 0;
      bool stopping = false;
      {
        std::lock_guard lock(mu);
        ticket = flush_requested;
        stopping = stop;
      }
      wake.store(false, std::memory_order_relaxed);
      int idle = kIdle;
      // A crash flush has the output for good: the process is going down.
      const bool writing =
          output.compare_exchange_strong(idle, kWriterThread, std::memory_order_acquire);
      std::size_t wrote = 0;
      if (writing) {
        wrote = drain();
        reportDrops(stopping);
        forgetEnded();
        output.store(kIdle, std::memory_order_release);
      }
      {
        std::lock_guard lock(mu);
        flush_done = ticket;
        if (stopping || !writing)
          exited = true;
      }
      done_cv.notify_all();
      if (stopping || !writing)
        return;

      std::unique_lock lock(mu);
      const auto woken = [this] {
        return stop || flush_requested != flush_done || wake.load(std::memory_order_relaxed);
      };
      if (wrote > 0) {
        // Lines are coming: let the next batch gather.
        cv.wait_for(lock, opt.batch_interval, woken);
      } else {
        // Nothing came for a whole interval: sleep until a thread logs again.
        sleeping.store(true, std::memory_order_seq_cst);
        if (!anyPending())
          cv.wait(lock, woken);
        sleeping.store(false, std::memory_order_relaxed);
      }
    }
  }
};

std::string FormatTime(std::chrono::system_clock::time_point time) {
  std::string out;
  appendTime(out, time);
  return out;
}

std::string Logger::Format(std::chrono::system_clock::time_point time,
                           Level level,
                           std::string_view msg,
                           std::initializer_list<Field> fields) {
  std::string line;
  formatTo(line, time, level, msg, fields);
  return line;
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Sink sink, Clock clock) : Logger(Options{.sink = std::move(sink), .clock = std::move(clock)}) {}

Logger::Logger(Options options)
    : clock_(options.clock),
      system_clock_(!options.clock),
      writer_(std::make_shared<Writer>(std::move(options))) {
  writer_->thread = std::thread([w = writer_.get()] {
    pthread_setname_np(pthread_self(), "log writer");
    w->run();
  });
}

Logger::~Logger() {
  {
    std::lock_guard lock(writer_->mu);
    writer_->deadline.store(
        std::min(writer_->deadline.load(),
                 monotonicNanos() +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(writer_->opt.exit_timeout)
                         .count()));
    writer_->stop = true;
  }
  writer_->cv.notify_one();
  writer_->thread.join();
  std::lock_guard lock(writer_->registry_mu);
  for (const auto& b : writer_->registry) b->closed.store(true, std::memory_order_release);
}

void Logger::submit(std::chrono::system_clock::time_point time, std::string_view text) {
  ThreadBuffer* buffer = writer_->bufferForThisThread();
  const std::uint64_t before = buffer->Head();
  std::uint64_t after = 0;
  if (buffer->Push(nanos(time), text, after))
    writer_->afterPush(before, after);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  const auto now = system_clock_ ? std::chrono::system_clock::now() : clock_();
  std::string& line = t_line;
  line.clear();
  formatTo(line, now, level, msg, fields);
  submit(now, line);
  if (line.capacity() > kScratchKeep)
    std::string().swap(line);
}

void Logger::Record(std::string& lines,
                    Level level,
                    std::string_view msg,
                    std::initializer_list<Field> fields) {
  formatTo(lines, system_clock_ ? std::chrono::system_clock::now() : clock_(), level, msg, fields);
}

void Logger::WriteLines(std::string_view lines) {
  if (lines.empty())
    return;
  submit(system_clock_ ? std::chrono::system_clock::now() : clock_(), lines);
}

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::Info, msg, fields);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::Warn, msg, fields);
}

void Logger::Error(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::Error, msg, fields);
}

void Logger::Plain(std::string_view text) {
  std::string& line = t_line;
  line.assign(text);
  line.push_back('\n');
  submit(system_clock_ ? std::chrono::system_clock::now() : clock_(), line);
  if (line.capacity() > kScratchKeep)
    std::string().swap(line);
}

void Logger::Flush() {
  if (std::this_thread::get_id() == writer_->thread.get_id())
    return;  // a sink flushing would wait for itself
  std::unique_lock lock(writer_->mu);
  if (writer_->exited)
    return;
  const std::uint64_t ticket = ++writer_->flush_requested;
  writer_->wake.store(true, std::memory_order_relaxed);
  writer_->cv.notify_one();
  writer_->done_cv.wait(lock, [&] { return writer_->flush_done >= ticket || writer_->exited; });
}

std::uint64_t Logger::Dropped() const {
  return writer_->totalDropped();
}

void Logger::CrashFlush() noexcept {
  writer_->crashFlush();
}

std::uint64_t Logger::Written() const {
  return writer_->written.load(std::memory_order_relaxed);
}

}  // namespace tessary::log

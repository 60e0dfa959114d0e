#include "log/logger.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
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

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);  // the writer thread may wait; the request path never does
        continue;
      }
      return;  // logging never fails a request
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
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

}  // namespace

/// The writer thread and everything it shares with the logging threads.
struct Logger::Writer {
  explicit Writer(Options o) : opt(std::move(o)), id(g_next_logger.fetch_add(1)) {
    if (opt.batch_bytes == 0)
      opt.batch_bytes = 1;
  }

  Options opt;
  const std::uint64_t id;  // never reused, so a thread's stale entry never matches a new logger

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
    return n;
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
      writeAll(opt.fd, batch);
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

  void run() {
    for (;;) {
      std::uint64_t ticket = 0;
      bool stopping = false;
      {
        std::lock_guard lock(mu);
        ticket = flush_requested;
        stopping = stop;
      }
      wake.store(false, std::memory_order_relaxed);
      const std::size_t wrote = drain();
      reportDrops(stopping);
      forgetEnded();
      {
        std::lock_guard lock(mu);
        flush_done = ticket;
        if (stopping)
          exited = true;
      }
      done_cv.notify_all();
      if (stopping)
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

std::uint64_t Logger::Written() const {
  return writer_->written.load(std::memory_order_relaxed);
}

}  // namespace tessary::log

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/text.hpp"

namespace tessary::log {

/// One field value of a log record: text, integer, flag, or null (an absent optional number).
class Value {
 public:
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(std::optional<std::int64_t> i) {
    if (i) {
      v_ = *i;
    } else {
      v_ = nullptr;
    }
  }

  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string_view>;
  [[nodiscard]] const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

/// The name of a field. A name spelled as a literal, as our own code spells them, is looked at
/// once, when compiling: a plain one (nothing to escape) is copied into the line as it is, and
/// one of up to 16 bytes is carried in the Key itself, so that copy is a single 16-byte store.
/// Any other name is escaped like a text value.
class Key {
 public:
  static constexpr std::size_t kInline = 16;

  template <std::size_t N>
  consteval Key(const char (&name)[N])
      : text_(name, N - 1), plain_(text::IsPlainJSON(std::string_view(name, N - 1))) {
    if (plain_ && N - 1 <= kInline) {
      for (std::size_t i = 0; i + 1 < N; ++i)
        inline_[i] = name[i];
      inlined_ = true;
    }
  }
  Key(std::string_view name) : text_(name) {}
  Key(const std::string& name) : text_(name) {}

  [[nodiscard]] std::string_view Text() const { return text_; }
  /// Known to need no escape.
  [[nodiscard]] bool Plain() const { return plain_; }
  /// A plain name of up to kInline bytes: its bytes, followed by zeros to kInline; else null.
  [[nodiscard]] const char* Inline() const { return inlined_ ? inline_.data() : nullptr; }

 private:
  std::string_view text_;
  std::array<char, kInline> inline_{};
  bool plain_ = false;
  bool inlined_ = false;
};

/// A field of a record, written in call order after "time", "level" and "msg".
struct Field {
  Key key;
  Value value;
};

enum class Level { Info, Warn, Error };

/// Receives one whole line (with its newline) per call, on the logger's writer thread.
using Sink = std::function<void(std::string_view line)>;
/// Supplies the "time" of each record, on the logging thread.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// Where the writer thread puts the lines, and how much it may hold back.
struct Options {
  /// When set, every line goes to it, one per call, in place of `fd`.
  Sink sink;
  /// Descriptor written in batches when there is no sink (not closed by the logger).
  int fd = 1;
  /// Empty: the system clock.
  Clock clock;
  /// Bytes of lines each logging thread may have waiting; a line that does not fit is dropped
  /// and counted, never waited for.
  std::size_t thread_buffer_bytes = 512 * 1024;
  /// How long the writer collects lines before writing them while lines keep coming.
  std::chrono::milliseconds batch_interval{5};
  /// A thread that has logged this many bytes since its last nudge wakes the writer early.
  std::size_t batch_bytes = 128 * 1024;
  /// Least time between two "log lines dropped" reports; the last one comes at destruction.
  std::chrono::milliseconds drop_report_interval{1000};
  /// How long the end of the logger (destruction, or a crash flush) may wait for the output to
  /// take the lines still queued. Past it, what the output does not take at once is dropped
  /// (and counted), so an output that stopped draining cannot hold the process's exit.
  std::chrono::milliseconds exit_timeout{2000};
};

/// JSON-lines logger: one object per line with "time" (local RFC 3339, up to nine fractional
/// digits, trailing zeros dropped), "level", "msg", then the fields.
///
/// Safe for concurrent use and cheap on the calling thread: a record is formatted there, with
/// its own time, into that thread's buffer for this logger (no lock shared between threads, no
/// system call), and one writer thread collects the buffers and writes them in large batches.
/// Lines arrive whole, each thread's in the order it logged them, and lines of different threads
/// in the order of their times within a batch. When a thread's buffer is full the line is
/// dropped and counted; the writer reports the count as an ERROR "log lines dropped" line with
/// "dropped" (at most once per `drop_report_interval`, and at destruction). Destruction writes
/// everything logged before it, waiting at most `exit_timeout` for an output that does not take
/// it. The writer waits for the output in poll(2), never in write(2): a pipe or socket is written
/// in pieces it is known to take, so a stalled reader holds the writer only until the deadline.
class Logger {
 public:
  using Sink = log::Sink;
  using Clock = log::Clock;

  /// Writes to standard output.
  Logger();
  /// Writes every line (with its trailing newline) to `sink`; `clock` supplies "time".
  explicit Logger(Sink sink, Clock clock = nullptr);
  explicit Logger(Options options);
  /// Writes every line logged before (within `exit_timeout`), then stops the writer thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Field> fields = {});
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
  void Error(std::string_view msg, std::initializer_list<Field> fields = {});
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields);

  /// Writes one line of plain text (a newline is added), for diagnostics that are not JSON
  /// records (the SQL layer's and the HTTP server layer's own lines).
  void Plain(std::string_view text);

  /// Appends one record, formatted with this logger's clock, to `lines` (for WriteLines).
  void Record(std::string& lines,
              Level level,
              std::string_view msg,
              std::initializer_list<Field> fields);
  /// Queues whole lines (each ending in a newline, as Record makes them) as one unit: they are
  /// written together, with no other line between them.
  void WriteLines(std::string_view lines);

  /// Returns once every line this thread logged before the call, and every line other threads
  /// had logged before it, has been written. Must not be called from a sink.
  void Flush();

  /// Lines dropped so far because their thread's buffer was full, or because the output had
  /// not taken them by the exit deadline.
  [[nodiscard]] std::uint64_t Dropped() const;
  /// Lines written so far (to the sink or the descriptor, whether or not the write succeeded),
  /// counted as Dropped counts them: the lines of one WriteLines call once.
  [[nodiscard]] std::uint64_t Written() const;

  /// For a process about to die (a fatal signal, std::terminate): writes the lines queued now
  /// straight to the descriptor, oldest first, and leaves the writer thread no more to write.
  /// Async-signal-safe: no allocation, no lock waited for, only poll(2), write(2) and the clock.
  /// Best effort: it waits up to `exit_timeout` for a writer thread in the middle of a batch to
  /// finish it, and gives up when the writer thread is the one dying. Does nothing with a sink
  /// (a sink is code that a dying process must not call). See FlushOnCrash.
  void CrashFlush() noexcept;

  /// Formats one record without writing it (used by tests and by Log).
  [[nodiscard]] static std::string Format(std::chrono::system_clock::time_point time,
                                          Level level,
                                          std::string_view msg,
                                          std::initializer_list<Field> fields);

 private:
  struct Writer;
  void submit(std::chrono::system_clock::time_point time, std::string_view text);

  Clock clock_;
  bool system_clock_;  // skips the std::function call on the hot path
  std::shared_ptr<Writer> writer_;
};

/// Local time in RFC 3339 form with up to nine fractional digits, trailing zeros dropped, and the
/// zone offset or "Z".
[[nodiscard]] std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace tessary::log

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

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

/// A field of a record, written in call order after "time", "level" and "msg".
struct Field {
  std::string_view key;
  Value value;
};

enum class Level { Info, Warn, Error };

/// JSON-lines logger: one object per line with "time" (local RFC 3339, up to nine fractional
/// digits, trailing zeros dropped), "level", "msg", then the fields. Safe for concurrent use: each
/// line is formatted privately and written whole, so lines never interleave: a custom sink is
/// called under a lock; standard output gets one write(2) per line, which the kernel keeps whole
/// for files and (up to PIPE_BUF bytes) for pipes, so only longer lines take the lock exclusively.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Writes to standard output.
  Logger();
  /// Writes every line (with its trailing newline) to `sink`; `clock` supplies "time".
  explicit Logger(Sink sink, Clock clock = nullptr);

  void Info(std::string_view msg, std::initializer_list<Field> fields = {});
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
  void Error(std::string_view msg, std::initializer_list<Field> fields = {});
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields);

  /// Writes one line of plain text (a newline is added), for diagnostics that are not JSON
  /// records (the SQL layer's and the HTTP server layer's own lines).
  void Plain(std::string_view text);

  /// Formats one record with this logger's clock, for WriteLines.
  [[nodiscard]] std::string Record(Level level,
                                   std::string_view msg,
                                   std::initializer_list<Field> fields);
  /// Writes whole lines (each ending in a newline, as Record makes them) at once: on standard
  /// output records logged together cost one write and stay together; a sink gets them one
  /// line per call, in order, with no other line between them.
  void WriteLines(std::string_view lines);

  /// Formats one record without writing it (used by tests and by Log).
  [[nodiscard]] static std::string Format(std::chrono::system_clock::time_point time,
                                          Level level,
                                          std::string_view msg,
                                          std::initializer_list<Field> fields);

  /// The process default logger. The process entry replaces it once before any thread starts.
  static Logger& Default();
  static void SetDefault(Logger* logger);

 private:
  void write(std::string_view line);

  int fd_ = -1;  // standard output when no sink was given
  std::shared_mutex fd_mu_;
  std::mutex mu_;
  Sink sink_;
  Clock clock_;
};

/// Local time in RFC 3339 form with up to nine fractional digits, trailing zeros dropped, and the
/// zone offset or "Z".
[[nodiscard]] std::string FormatTime(std::chrono::system_clock::time_point time);

/// Appends `s` as a JSON string literal (quotes included), escaping as a JSON encoder does:
/// control characters, quote, backslash, and <, >, & as \u003c, \u003e, \u0026; invalid UTF-8
/// bytes become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace tessary::log

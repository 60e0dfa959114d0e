#include "log/logger.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

namespace tessary::log {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;  // logging never fails a request
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger* g_default = nullptr;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80)
    return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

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

void appendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long long frac = ns_total % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const SecondText& st = secondText(secs);
  out.append(st.head.data(), st.headLen);
  if (frac != 0) {
    std::array<char, 10> digits{};
    digits[0] = '.';
    for (int i = 9; i >= 1; --i) {
      digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    std::size_t len = 10;
    while (digits[len - 1] == '0')
      --len;
    out.append(digits.data(), len);
  }
  out.append(st.tail.data(), st.tailLen);
}

template <typename I>
void appendInteger(std::string& out, I v) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;  // 24 digits hold any 64-bit value
  out.append(buf.data(), end);
}

}  // namespace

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
  line.reserve(128 + msg.size() + fields.size() * 32);
  line += "{\"time\":\"";
  appendTime(line, time);  // digits, '-', ':', '.', '+', 'Z': nothing to escape
  line += '"';
  line += ",\"level\":";
  line += level == Level::Info ? "\"INFO\"" : level == Level::Warn ? "\"WARN\"" : "\"ERROR\"";
  line += ",\"msg\":";
  AppendJSONString(line, msg);
  for (const Field& f : fields) {
    line += ',';
    AppendJSONString(line, f.key);
    line += ':';
    std::visit(
        [&line](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            line += "null";
          } else if constexpr (std::is_same_v<V, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            AppendJSONString(line, v);
          } else {
            appendInteger(line, v);
          }
        },
        f.value.Get());
  }
  line += "}\n";
  return line;
}

Logger::Logger() : Logger([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {
  fd_ = STDOUT_FILENO;
}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_)
    clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  write(Format(clock_(), level, msg, fields));
}

std::string Logger::Record(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  return Format(clock_(), level, msg, fields);
}

void Logger::WriteLines(std::string_view lines) {
  if (lines.empty())
    return;
  if (fd_ >= 0) {
    write(lines);
    return;
  }
  // A sink takes one line per call.
  std::lock_guard lock(mu_);
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    const std::size_t len = nl == std::string_view::npos ? lines.size() : nl + 1;
    sink_(lines.substr(0, len));
    lines.remove_prefix(len);
  }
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
  std::string line(text);
  line.push_back('\n');
  write(line);
}

void Logger::write(std::string_view line) {
  if (fd_ >= 0) {
    if (line.size() <= PIPE_BUF) {
      std::shared_lock lock(fd_mu_);
      writeAll(fd_, line);
    } else {
      std::unique_lock lock(fd_mu_);
      writeAll(fd_, line);
    }
    return;
  }
  std::lock_guard lock(mu_);
  sink_(line);
}

Logger& Logger::Default() {
  if (g_default == nullptr) {
    static Logger fallback;  // before the process entry installed one (tests, tools)
    return fallback;
  }
  return *g_default;
}

void Logger::SetDefault(Logger* logger) {
  g_default = logger;
}

}  // namespace tessary::log

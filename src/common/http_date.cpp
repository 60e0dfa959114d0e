/*
 * Converts between Unix seconds and the text dates of HTTP. Parsing tries three grammars in turn,
 * each a chain of Scanner steps joined by && that stops at the first mismatch. The fields read
 * then go through toUnix, which does the range checks and the arithmetic. Formatting needs no
 * scanner and shares only the name tables with the parsers.
 */
#include "common/http_date.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace tessary {
namespace {

// Sunday comes first because FormatHTTPDate indexes this table with c_encoding(), where Sunday is
// 0.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexes run from 0 while chrono months run from 1, hence the + 1 when parsing and the - 1 when
// formatting.
constexpr std::array<std::string_view, 12> kMonths{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails (returns false) without consuming on mismatch.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view s) {
    if (!rest_.starts_with(s))
      return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  // Exactly `width` digits; a leading space stands for a zero when `space_padded`.
  bool Number(int width, int& out, bool space_padded = false) {
    // Keeps the indexing below and the final remove_prefix within the text.
    if (rest_.size() < static_cast<std::size_t>(width))
      return false;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = rest_[i];
      // Only the first position may be a space, so " 6" reads as 6 while "6 " and two spaces fail.
      if (i == 0 && space_padded && c == ' ')
        continue;
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + (c - '0');
    }
    // The cursor and `out` change only once every digit has passed.
    rest_.remove_prefix(width);
    out = value;
    return true;
  }
  // The first entry that is a prefix of the text wins, which is unambiguous while no name in a
  // table begins another.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A mismatch part way leaves the earlier pieces consumed, so the parsers give up on the scanner
  // after a failure.
  bool Clock(int& hour, int& minute, int& second) {
    return Number(2, hour) && Literal(":") && Number(2, minute) && Literal(":") &&
           Number(2, second);
  }
  [[nodiscard]] bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Takes a month from 1 to 12. Only upper bounds of the time are checked, because Number never
// yields a negative value; date.ok() refuses days such as 31 February.
std::optional<std::int64_t> toUnix(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // 60 is allowed for a leap second, which the epoch count folds into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const auto days = sys_days(date).time_since_epoch().count();
  // Widened before multiplying, as late years overflow 32 bits. For 6 Nov 1994 08:49:37 this is
  // 9075 * 86400 + 31777 = 784111777.
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parseIMF(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!(s.Name(kDays, weekday) && s.Literal(", ") && s.Number(2, day) && s.Literal(" ") &&
        s.Name(kMonths, month) && s.Literal(" ") && s.Number(4, year) && s.Literal(" ") &&
        s.Clock(hour, minute, second) && s.Literal(" GMT") && s.Done())) {
    return std::nullopt;
  }
  return toUnix(year, month + 1, day, hour, minute, second);
}

std::optional<std::int64_t> parseRFC850(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!(s.Name(kLongDays, weekday) && s.Literal(", ") && s.Number(2, day) && s.Literal("-") &&
        s.Name(kMonths, month) && s.Literal("-") && s.Number(2, year) && s.Literal(" ") &&
        s.Clock(hour, minute, second) && s.Literal(" GMT") && s.Done())) {
    return std::nullopt;
  }
  // Two-digit years: 70-99 are the 1900s, the rest the 2000s.
  year += year >= 70 ? 1900 : 2000;
  return toUnix(year, month + 1, day, hour, minute, second);
}

std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!(s.Name(kDays, weekday) && s.Literal(" ") && s.Name(kMonths, month) && s.Literal(" ") &&
        s.Number(2, day, true) && s.Literal(" ") && s.Clock(hour, minute, second) &&
        s.Literal(" ") && s.Number(4, year) && s.Done())) {
    return std::nullopt;
  }
  return toUnix(year, month + 1, day, hour, minute, second);
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  using namespace std::chrono;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and second
  // -1, which becomes day -1 and second 86399, or 23:59:59 on 31 Dec 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const sys_days date{std::chrono::days(days)};
  const year_month_day ymd{date};
  const weekday wd{date};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()),
                     secs / 3600,
                     secs / 60 % 60,
                     secs % 60);
}

// Each attempt scans from the start of the text. No text fits two forms, since what follows the
// weekday name differs, so the order does not change the result.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  if (auto t = parseIMF(text))
    return t;
  if (auto t = parseRFC850(text))
    return t;
  return parseAsctime(text);
}

}  // namespace tessary

#include "platform/sql/parse.h"

#include <charconv>
#include <system_error>

namespace sql {
namespace {

base::Error InvalidSyntax() { return base::Error("invalid syntax"); }

base::Error BeforeCommonEra() { return base::Error("dates before the Common Era are unsupported"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the text left to right; each step either consumes what it expects
// or reports false and leaves the position where the mismatch is.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // Exactly `width` digits, as a number.
  bool Digits(int width, int& out) {
    std::int64_t value = 0;
    int taken = 0;
    if (!DigitRun(width, width, value, taken)) return false;
    out = static_cast<int>(value);
    return true;
  }

  // Between `min` and `max` digits (max at most 18, so no overflow).
  bool DigitRun(int min, int max, std::int64_t& value, int& taken) {
    value = 0;
    taken = 0;
    while (taken < max && pos_ < text_.size() && IsDigit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++taken;
    }
    return taken >= min && (pos_ == text_.size() || !IsDigit(text_[pos_]));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool ParseDate(Cursor& in, base::Date& date) {
  std::int64_t year = 0;
  int digits = 0;
  // PostgreSQL writes at least four year digits and at most six (294276).
  if (!in.DigitRun(4, 7, year, digits) || !in.Take('-')) return false;
  date.year = year;
  if (!in.Digits(2, date.month) || !in.Take('-') || !in.Digits(2, date.day)) return false;
  return year >= 1 && date.Valid();
}

bool ParseClock(Cursor& in, base::Civil& civil) {
  if (!in.Digits(2, civil.hour) || !in.Take(':') || !in.Digits(2, civil.minute) || !in.Take(':') ||
      !in.Digits(2, civil.second)) {
    return false;
  }
  if (civil.hour > 23 || civil.minute > 59 || civil.second > 59) return false;
  if (!in.Take('.')) return true;
  std::int64_t fraction = 0;
  int digits = 0;
  if (!in.DigitRun(1, 9, fraction, digits)) return false;
  for (int i = digits; i < 9; ++i) fraction *= 10;
  civil.nanos = static_cast<std::int32_t>(fraction);
  return true;
}

// The largest UTC offset in hours that a PostgreSQL session can have: a
// POSIX time zone such as "FOO+167" may name one up to a week away.
constexpr std::int64_t kMaxOffsetHours = 167;

// +HH, +HH:MM or +HH:MM:SS, or -...; seconds east of UTC. The hours take
// three digits beyond 99.
bool ParseOffset(Cursor& in, std::int32_t& offset) {
  const bool negative = in.Peek('-');
  if (!in.Take('+') && !in.Take('-')) return false;
  std::int64_t hours = 0;
  int hourDigits = 0;
  int minutes = 0;
  int seconds = 0;
  if (!in.DigitRun(2, 3, hours, hourDigits)) return false;
  if (hourDigits == 3 && hours < 100) return false;
  if (in.Take(':')) {
    if (!in.Digits(2, minutes)) return false;
    if (in.Take(':') && !in.Digits(2, seconds)) return false;
  }
  if (hours > kMaxOffsetHours || minutes > 59 || seconds > 59) return false;
  offset = static_cast<std::int32_t>(hours * 3600 + minutes * 60 + seconds);
  if (negative) offset = -offset;
  return true;
}

// The value of the ASCII digit `c`, or a number above 9 for any other byte.
unsigned DigitValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// The two ASCII digits at `p` as a number, or -1 when either is no digit.
int TwoDigits(const char* p) {
  const unsigned tens = DigitValue(p[0]);
  const unsigned ones = DigitValue(p[1]);
  return tens <= 9 && ones <= 9 ? static_cast<int>(tens * 10 + ones) : -1;
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// "2021-03-09 14:05:07" at the start of `text`, with a year from 0001 to
// 9999 and every field in range; false otherwise.
bool CommonDateAndClock(std::string_view text, base::Civil& civil) {
  const char* p = text.data();
  if (text.size() < 19 || p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' ||
      p[16] != ':') {
    return false;
  }
  const int century = TwoDigits(p);
  const int yearOfCentury = TwoDigits(p + 2);
  civil.date.month = TwoDigits(p + 5);
  civil.date.day = TwoDigits(p + 8);
  civil.hour = TwoDigits(p + 11);
  civil.minute = TwoDigits(p + 14);
  civil.second = TwoDigits(p + 17);
  if (century < 0 || yearOfCentury < 0 || civil.date.month < 1 || civil.date.month > 12 ||
      civil.date.day < 1 || civil.hour < 0 || civil.hour > 23 || civil.minute < 0 ||
      civil.minute > 59 || civil.second < 0 || civil.second > 59) {
    return false;
  }
  civil.date.year = century * 100 + yearOfCentury;
  return civil.date.year >= 1 && civil.date.day <= DaysInMonth(civil.date.year, civil.date.month);
}

// A fraction of one to nine digits after the '.' at `pos`, as nanoseconds;
// false when the digits are none or more than nine.
bool CommonFraction(std::string_view text, std::size_t& pos, std::int32_t& nanos) {
  std::size_t end = ++pos;
  std::int32_t value = 0;
  while (end < text.size() && end - pos < 9 && DigitValue(text[end]) <= 9) {
    value = value * 10 + static_cast<std::int32_t>(DigitValue(text[end]));
    ++end;
  }
  if (end == pos || (end < text.size() && DigitValue(text[end]) <= 9)) return false;
  // Nanoseconds per unit of the last digit, by the number of digits.
  constexpr std::int32_t kScale[] = {0,     100000000, 10000000, 1000000, 100000,
                                     10000, 1000,      100,      10,      1};
  nanos = value * kScale[end - pos];
  pos = end;
  return true;
}

// Two digits at `pos`, then no further digit; false otherwise.
bool CommonPair(std::string_view text, std::size_t& pos, int& out) {
  if (text.size() - pos < 2) return false;
  out = TwoDigits(text.data() + pos);
  pos += 2;
  return out >= 0 && (pos == text.size() || DigitValue(text[pos]) > 9);
}

// +HH, +HH:MM or +HH:MM:SS (or -...) at `pos`, two hour digits only, as
// seconds east of UTC; false otherwise.
bool CommonOffset(std::string_view text, std::size_t& pos, std::int32_t& offset) {
  const bool negative = text[pos] == '-';
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  ++pos;
  if (!CommonPair(text, pos, hours)) return false;
  if (pos < text.size() && text[pos] == ':') {
    if (!CommonPair(text, ++pos, minutes)) return false;
    if (pos < text.size() && text[pos] == ':' && !CommonPair(text, ++pos, seconds)) return false;
  }
  if (minutes > 59 || seconds > 59) return false;
  offset = hours * 3600 + minutes * 60 + seconds;
  if (negative) offset = -offset;
  return true;
}

}  // namespace

std::optional<base::Time> ParseCommonTimestamp(std::string_view text) {
  base::Civil civil;
  if (!CommonDateAndClock(text, civil)) return std::nullopt;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.' && !CommonFraction(text, pos, civil.nanos)) {
    return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-') &&
      !CommonOffset(text, pos, offset)) {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return base::Time::FromCivil(civil, offset);
}

base::Result<base::Time> ParseTimestampInAnyForm(std::string_view text) {
  if (text == "infinity" || text == "-infinity") {
    return {{}, base::Error("infinity is not a point in time")};
  }
  Cursor in(text);
  base::Civil civil;
  if (!ParseDate(in, civil.date)) return {{}, InvalidSyntax()};
  std::int32_t offset = 0;
  if (in.Take(' ')) {
    if (in.Rest() == "BC") return {{}, BeforeCommonEra()};
    if (!ParseClock(in, civil)) return {{}, InvalidSyntax()};
    if ((in.Peek('+') || in.Peek('-')) && !ParseOffset(in, offset)) return {{}, InvalidSyntax()};
    if (in.Take(' ')) {
      if (in.Rest() == "BC") return {{}, BeforeCommonEra()};
      return {{}, InvalidSyntax()};
    }
  }
  if (!in.AtEnd()) return {{}, InvalidSyntax()};
  return {base::Time::FromCivil(civil, offset), {}};
}

std::optional<std::int64_t> ParseShortInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  if (text.size() == first || text.size() - first > 18) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const unsigned digit = DigitValue(text[i]);
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

base::Result<std::int64_t> ParseInt64(std::string_view text) {
  if (const std::optional<std::int64_t> n = ParseShortInt64(text)) return {*n, {}};
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ptr != end || ec == std::errc::invalid_argument) return {0, InvalidSyntax()};
  if (ec == std::errc::result_out_of_range) return {0, base::Error("value out of range")};
  return {value, {}};
}

base::Result<base::Time> ParseTimestamp(std::string_view text) {
  if (const std::optional<base::Time> t = ParseCommonTimestamp(text)) return {*t, {}};
  return ParseTimestampInAnyForm(text);
}

}  // namespace sql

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

}  // namespace

base::Result<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ptr != end || ec == std::errc::invalid_argument) return {0, InvalidSyntax()};
  if (ec == std::errc::result_out_of_range) return {0, base::Error("value out of range")};
  return {value, {}};
}

base::Result<base::Time> ParseTimestamp(std::string_view text) {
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

}  // namespace sql

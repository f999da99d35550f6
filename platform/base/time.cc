/*
 * Converts between calendar dates, clock readings and seconds since the Unix epoch, and formats
 * the results. Dates pass through a day count, which makes adding days and checking validity
 * simple integer work. A Time keeps its instant in UTC seconds and nanoseconds, and its offset
 * matters only when a clock reading is made or read. Factories bring nanoseconds into
 * 0..999'999'999, which the other methods rely on. The one lasting state is a per-thread memo of
 * the local offset.
 */
#include "platform/base/time.h"

#include <ctime>
#include <limits>

#include "platform/base/digits.h"

namespace base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts the leap day last: 2024-02-29
  // becomes day 365, counted from 0, of the year starting in March 2023.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first: year -1 gives era -1 and
  // year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before each month counted from March: April gives (153 * 1 + 2) /
  // 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same eras and years that start in March.
Date CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, the leap day ending year 3, gives
  // 1459 / 365 = 3 rather than 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// Quotient rounded down, for nonzero b: -1 by 86400 gives -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[kMaxDigitsWritten];
  char* end = buf;
  WriteDigits(end, value, width);
  out.append(buf, end);
}

}  // namespace

Date Date::AddDays(std::int64_t n) const {
  return CivilFromDays(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + n);
}

std::string Date::ISO() const {
  std::string out;
  out.reserve(10);
  AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, month, 2);
  out.push_back('-');
  AppendDigits(out, day, 2);
  return out;
}

// The range check comes first so that the casts see only positive values. A day the month lacks
// then fails the round trip: 2023-02-29 comes back as 2023-03-01.
bool Date::Valid() const {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  return CivilFromDays(DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day))) == *this;
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t utc_offset_seconds) {
  Time t;
  // Flooring carries in both directions: -1 nanosecond takes one second away and leaves
  // 999'999'999.
  t.seconds_ = seconds + FloorDiv(nanos, kSecond);
  t.nanos_ = static_cast<std::int32_t>(nanos - FloorDiv(nanos, kSecond) * kSecond);
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::FromCivil(const Civil& c, std::int32_t utc_offset_seconds) {
  const std::int64_t days = DaysFromCivil(c.date.year, static_cast<unsigned>(c.date.month),
                                          static_cast<unsigned>(c.date.day));
  // The clock fields are summed without a range check, so hour 24 means midnight of the next day.
  const std::int64_t local = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  if (c.nanos < 0 || c.nanos >= kSecond) {
    return FromUnix(local - utc_offset_seconds, c.nanos, utc_offset_seconds);
  }
  Time t;
  t.seconds_ = local - utc_offset_seconds;
  t.nanos_ = c.nanos;
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto nanos = static_cast<std::int32_t>(ts.tv_nsec);
  // The local offset of the second last asked for, per thread (so nothing
  // is shared): a page asks for the time once per article, and localtime_r
  // costs more than the rest of the row. One second has one offset, and the
  // C library reads the zone's rules for localtime_r only once, so the
  // memo answers exactly what localtime_r would.
  thread_local std::int64_t memoSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::int32_t memoOffset = 0;
  // Only the offset comes from the memo; the instant is always the fresh reading.
  if (ts.tv_sec == memoSecond) return FromUnix(ts.tv_sec, nanos, memoOffset);
  const Time now = FromUnix(ts.tv_sec, nanos, 0).Local();
  memoSecond = ts.tv_sec;
  memoOffset = now.utc_offset();
  return now;
}

Time Time::In(std::int32_t utc_offset_seconds) const {
  Time t = *this;
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::Local() const {
  const auto seconds = static_cast<time_t>(seconds_);
  tm local{};
  // localtime_r fails when the year does not fit in tm; the time is then shown in UTC.
  if (localtime_r(&seconds, &local) == nullptr) return In(0);
  return In(static_cast<std::int32_t>(local.tm_gmtoff));
}

Civil Time::civil() const {
  const std::int64_t local = seconds_ + offset_;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  // With the day floored, this lies in 0..86399 even before 1970: local second -1 is day -1,
  // 23:59:59.
  const std::int64_t rest = local - days * kSecondsPerDay;
  Civil c;
  c.date = CivilFromDays(days);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanos = nanos_;
  return c;
}

std::string Time::RFC3339() const {
  const Civil c = civil();
  std::string out = c.date.ISO();
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (offset_ == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is written separately, so the division works on the magnitude: -34200 seconds gives
  // 570 minutes, hence "-09:30".
  const std::int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
  out.push_back(offset_ < 0 ? '-' : '+');
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
  return out;
}

Time Time::Add(Duration d) const {
  // The remainder of d is never negative, so the nanosecond sum stays below two billion and fits
  // 32 bits; FromUnix carries any full second.
  Time t =
      FromUnix(seconds_ + FloorDiv(d, kSecond),
               static_cast<std::int32_t>(nanos_ + (d - FloorDiv(d, kSecond) * kSecond)), offset_);
  return t;
}

Duration operator-(const Time& a, const Time& b) {
  constexpr Duration kMax = std::numeric_limits<Duration>::max();
  constexpr Duration kMin = std::numeric_limits<Duration>::min();
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(a.seconds_, b.seconds_, &seconds))
    return a.seconds_ > b.seconds_ ? kMax : kMin;
  Duration total = 0;
  if (__builtin_mul_overflow(seconds, kSecond, &total)) return seconds > 0 ? kMax : kMin;
  const Duration nanos = static_cast<Duration>(a.nanos_) - b.nanos_;
  // The nanosecond difference may be negative. When this addition overflows, both terms have the
  // same sign, so the sign of `nanos` picks the limit.
  if (__builtin_add_overflow(total, nanos, &total)) return nanos > 0 ? kMax : kMin;
  return total;
}

}  // namespace base

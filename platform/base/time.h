// Points in time that carry their own UTC offset, calendar dates, and
// durations as signed counts of nanoseconds.
#ifndef PLATFORM_BASE_TIME_H_
#define PLATFORM_BASE_TIME_H_

#include <cstdint>
#include <string>

namespace base {

// A signed count of nanoseconds.
using Duration = std::int64_t;

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// A day of the proleptic Gregorian calendar.
struct Date {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31

  // The date n days later (earlier for negative n); months and years roll over.
  Date AddDays(std::int64_t n) const;

  // The date as four-digit year, month and day joined by hyphens: 2021-03-09.
  std::string ISO() const;

  // True when year, month and day name a real day.
  bool Valid() const;

  friend bool operator==(const Date&, const Date&) = default;
};

// The wall-clock reading of a Time in its own zone.
struct Civil {
  Date date;
  int hour = 0;            // 0..23
  int minute = 0;          // 0..59
  int second = 0;          // 0..59
  std::int32_t nanos = 0;  // 0..999'999'999
};

// An instant plus the UTC offset it is shown in. Equality compares both.
class Time {
 public:
  // 1970-01-01T00:00:00Z.
  Time() = default;

  // The instant seconds+nanos after the Unix epoch, shown at the given offset.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t utc_offset_seconds);

  // The instant whose wall-clock reading at the given offset is `civil`.
  static Time FromCivil(const Civil& civil, std::int32_t utc_offset_seconds);

  // The current time, shown in the machine's local time zone.
  static Time Now();

  // Seconds since the Unix epoch, rounded towards negative infinity.
  std::int64_t unix_seconds() const { return seconds_; }

  // Nanoseconds within the second, 0..999'999'999.
  std::int32_t nanos() const { return nanos_; }

  // Seconds east of UTC of the zone this time is shown in.
  std::int32_t utc_offset() const { return offset_; }

  // The same instant shown at another offset.
  Time In(std::int32_t utc_offset_seconds) const;

  // The same instant shown in the machine's local time zone.
  Time Local() const;

  // Date and clock reading in this time's own zone.
  Civil civil() const;

  // RFC 3339 at second precision in this time's own zone: 2021-03-09T14:05:07+01:00.
  std::string RFC3339() const;

  // The same zone, d later.
  Time Add(Duration d) const;

  // a - b, saturated to the range of Duration.
  friend Duration operator-(const Time& a, const Time& b);

  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace base

#endif  // PLATFORM_BASE_TIME_H_

/*
 * Tests date arithmetic, conversion between clock readings and instants, formatting, and
 * subtraction. Expected values are written out, with emphasis on the edges: leap years, instants
 * before 1970, nanoseconds that carry, and differences too large for a Duration.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DateTest, AddDaysRollsOverMonthsAndYears) {
  struct Case {
    Date from;
    std::int64_t days;
    std::string want;
  };
  // 2000 is a leap year because 400 divides it, while 1900 is not. Year 1 checks the zero padding,
  // and its step of 0 the bare round trip.
  const Case cases[] = {
      {{2021, 3, 31}, 1, "2021-04-01"}, {{2021, 12, 31}, 1, "2022-01-01"},
      {{2024, 2, 28}, 1, "2024-02-29"}, {{2023, 2, 28}, 1, "2023-03-01"},
      {{2000, 2, 29}, 1, "2000-03-01"}, {{1900, 2, 28}, 1, "1900-03-01"},
      {{2021, 1, 1}, -1, "2020-12-31"}, {{1, 1, 1}, 0, "0001-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.from.AddDays(c.days).ISO(), c.want) << c.from.ISO();
}

TEST(DateTest, Valid) {
  EXPECT_TRUE((Date{2024, 2, 29}.Valid()));
  EXPECT_FALSE((Date{2023, 2, 29}.Valid()));
  EXPECT_FALSE((Date{2023, 13, 1}.Valid()));
  EXPECT_FALSE((Date{2023, 4, 31}.Valid()));
}

TEST(TimeTest, CivilRoundTripsAtOffsets) {
  const Civil c{{2021, 3, 9}, 14, 5, 7, 123456000};
  for (std::int32_t offset : {0, 3600, -5 * 3600 - 30 * 60, 14 * 3600}) {
    const Time t = Time::FromCivil(c, offset);
    const Civil back = t.civil();
    EXPECT_EQ(back.date, c.date);
    EXPECT_EQ(back.hour, 14);
    EXPECT_EQ(back.minute, 5);
    EXPECT_EQ(back.second, 7);
    EXPECT_EQ(back.nanos, 123456000);
  }
  // The same clock reading one hour east of UTC happens 3600 seconds earlier.
  EXPECT_EQ(Time::FromCivil(c, 3600).unix_seconds(), Time::FromCivil(c, 0).unix_seconds() - 3600);
}

// Nanoseconds outside 0..999'999'999 carry into the seconds, as FromUnix does.
TEST(TimeTest, FromCivilCarriesNanosecondsOutOfRange) {
  struct Case {
    std::int32_t nanos;
    std::int64_t unix_seconds;
    std::int32_t wantNanos;
  };
  const Case cases[] = {
      {0, 60, 0},
      {999999999, 60, 999999999},
      {1000000000, 61, 0},
      {1500000000, 61, 500000000},
      {-1, 59, 999999999},
      {-1000000000, 59, 0},
      {-1500000000, 58, 500000000},
  };
  for (const auto& c : cases) {
    // 01:01:00 at one hour east is 60 seconds after the epoch, the base of the expected seconds.
    // For -1'500'000'000 the floor is -2, giving second 58 with 500'000'000 left over.
    const Time t = Time::FromCivil({{1970, 1, 1}, 1, 1, 0, c.nanos}, 3600);
    EXPECT_EQ(t.unix_seconds(), c.unix_seconds) << c.nanos;
    EXPECT_EQ(t.nanos(), c.wantNanos) << c.nanos;
    EXPECT_EQ(t.utc_offset(), 3600) << c.nanos;
    EXPECT_EQ(t, Time::FromUnix(60, c.nanos, 3600)) << c.nanos;
  }
}

TEST(TimeTest, RFC3339) {
  // The 999 nanoseconds must not show, as the format stops at seconds.
  const Civil c{{2021, 3, 9}, 14, 5, 7, 999};
  EXPECT_EQ(Time::FromCivil(c, 0).RFC3339(), "2021-03-09T14:05:07Z");
  EXPECT_EQ(Time::FromCivil(c, 3600).RFC3339(), "2021-03-09T14:05:07+01:00");
  EXPECT_EQ(Time::FromCivil(c, -(9 * 3600 + 30 * 60)).RFC3339(), "2021-03-09T14:05:07-09:30");
}

TEST(TimeTest, BeforeEpochAndSubtraction) {
  const Time t = Time::FromCivil({{1969, 12, 31}, 23, 59, 59, 500000000}, 0);
  EXPECT_EQ(t.unix_seconds(), -1);
  EXPECT_EQ(t.nanos(), 500000000);
  // The seconds differ by 1 and the nanoseconds by -500'000'000, which together make half a
  // second.
  EXPECT_EQ(Time() - t, 500 * kMillisecond);
  EXPECT_EQ(t.Add(kSecond).RFC3339(), "1970-01-01T00:00:00Z");
  // Half a second earlier is exactly 23:59:59, so the second does not change.
  EXPECT_EQ(t.Add(-kSecond / 2).civil().second, 59);
}

TEST(TimeTest, SubtractionSaturates) {
  // 2^60 seconds can be subtracted without overflow, but not multiplied into nanoseconds, so this
  // reaches the multiplication check.
  const Time far = Time::FromUnix(std::int64_t{1} << 60, 0, 0);
  EXPECT_EQ(far - Time(), std::numeric_limits<Duration>::max());
  EXPECT_EQ(Time() - far, std::numeric_limits<Duration>::min());
}

}  // namespace
}  // namespace base

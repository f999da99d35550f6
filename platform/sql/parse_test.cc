#include "platform/sql/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace sql {
namespace {

TEST(ParseInt64Test, AcceptsExactlyDecimalIntegersInRange) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"42", 42},
      {"00012", 12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto [n, err] = ParseInt64(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(n, c.want) << c.text;
  }
}

TEST(ParseInt64Test, RefusesTheRest) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      {"", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+1", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {"12a", "invalid syntax"},
      {"99999999999999999999x", "invalid syntax"},
      {std::string("1\0", 2), "invalid syntax"},
      {"\xd9\xa1", "invalid syntax"},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    auto [n, err] = ParseInt64(c.text);
    EXPECT_EQ(err.message(), c.why) << '"' << c.text << '"';
    EXPECT_EQ(n, 0) << c.text;
  }
}

TEST(ParseTimestampTest, KeepsTheOffsetAndTheFraction) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01 01:00:00+01", 0, 0, 3600},
      {"1970-01-01 00:00:00+00", 0, 0, 0},
      {"2021-03-09 14:05:07.123456+05:45", 1615278007, 123456000, 5 * 3600 + 45 * 60},
      {"2021-03-09 08:20:07.123456", 1615278007, 123456000, 0},
      {"2021-03-09 14:05:07.5-03:30", 1615311307, 500000000, -(3 * 3600 + 30 * 60)},
      {"2021-03-09 14:05:07.000001+00", 1615298707, 1000, 0},
      {"2021-03-09 14:05:07.123456789+00", 1615298707, 123456789, 0},
      {"1900-01-01 00:00:00+00:19:32", -2208989972, 0, 1172},
      {"1900-01-01 00:19:32-00:00:01", -2208987627, 0, -1},
      // POSIX zones ("FOO+24", "FOO-167") lie up to a week away from UTC.
      {"2021-03-08 01:02:03-24", 1615251723, 0, -24 * 3600},
      {"2021-03-04 21:02:03-100", 1615251723, 0, -100 * 3600},
      {"2021-03-16 00:02:03+167", 1615251723, 0, 167 * 3600},
      {"2021-03-16 00:32:03+167:30", 1615251723, 0, 167 * 3600 + 30 * 60},
      {"1969-12-31 23:59:59.5+00", -1, 500000000, 0},
      {"2021-03-09", 1615248000, 0, 0},
      {"0001-01-01 00:00:00+00", -62135596800, 0, 0},
      {"10000-01-01 00:00:00+00", 253402300800, 0, 0},
      {"294276-12-31 23:59:59.999999+00", 9224318015999, 999999000, 0},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseTimestamp(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(t.unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t.nanos(), c.nanos) << c.text;
    EXPECT_EQ(t.utc_offset(), c.offset) << c.text;
  }
}

TEST(ParseTimestampTest, ShowsTheWallClockItWasSentWith) {
  auto [t, err] = ParseTimestamp("2021-03-31 23:30:15.25+05:45");
  ASSERT_FALSE(err) << err.message();
  const base::Civil c = t.civil();
  EXPECT_EQ(c.date, (base::Date{2021, 3, 31}));
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.nanos, 250000000);
}

TEST(ParseTimestampTest, RefusesWhatIsNoPointInTimeOrMalformed) {
  const std::string infinite = "infinity is not a point in time";
  const std::string bc = "dates before the Common Era are unsupported";
  const std::string bad = "invalid syntax";
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"infinity", infinite},
      {"-infinity", infinite},
      {"0044-03-15 00:00:00+00:53:28 BC", bc},
      {"0001-12-31 23:59:59.999999+00 BC", bc},
      {"2021-03-09 BC", bc},
      {"", bad},
      {"Infinity", bad},
      {"+infinity", bad},
      {"2021-3-09", bad},
      {"2021-03-9", bad},
      {"21-03-09", bad},
      {"12345678-01-01", bad},
      {"0000-01-01 00:00:00+00", bad},
      {"2021-02-29 00:00:00+00", bad},
      {"2021-13-01 00:00:00+00", bad},
      {"2021-04-31 00:00:00+00", bad},
      {"2021-03-09 24:00:00+00", bad},
      {"2021-03-09 14:60:00+00", bad},
      {"2021-03-09 14:05:60+00", bad},
      {"2021-03-09 14:05+00", bad},
      {"2021-03-09 4:05:07+00", bad},
      {"2021-03-09 14:05:07.+00", bad},
      {"2021-03-09 14:05:07.1234567890+00", bad},
      {"2021-03-09 14:05:07+1", bad},
      {"2021-03-09 14:05:07+01:", bad},
      {"2021-03-09 14:05:07+01:5", bad},
      {"2021-03-09 14:05:07+01:00:", bad},
      {"2021-03-09 14:05:07+01:60", bad},
      {"2021-03-09 14:05:07+168", bad},
      {"2021-03-09 14:05:07+024", bad},
      {"2021-03-09 14:05:07+1000", bad},
      {"2021-03-09 14:05:07+01 ", bad},
      {"2021-03-09 14:05:07 +01", bad},
      {"2021-03-09 14:05:07+01 bc", bad},
      {"2021-03-09 14:05:07+01 BCE", bad},
      {"2021-03-09 14:05:07 CET", bad},
      {"2021-03-09 14:05:07Z", bad},
      {"2021-03-09T14:05:07+01", bad},
      {"2021-03-09 ", bad},
      {"Tue Mar 09 14:05:07 2021 CET", bad},
      {"03/09/2021 14:05:07 CET", bad},
      {"09.03.2021 14:05:07 CET", bad},
      {std::string("2021-03-09\0", 11), bad},
      {std::string("2021-03-09 14:05:07\0+01", 23), bad},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseTimestamp(c.text);
    EXPECT_EQ(err.message(), c.why) << '"' << c.text << '"';
  }
}

// Every prefix of a full value is either one of the shorter forms or refused,
// and none is misread.
TEST(ParseTimestampTest, PrefixesOfAValueAreOnlyItsShorterForms) {
  const std::string full = "2021-03-09 14:05:07.123456+05:45:30 BC";
  const std::set<std::string> accepted = {
      "2021-03-09",
      "2021-03-09 14:05:07",
      "2021-03-09 14:05:07.1",
      "2021-03-09 14:05:07.12",
      "2021-03-09 14:05:07.123",
      "2021-03-09 14:05:07.1234",
      "2021-03-09 14:05:07.12345",
      "2021-03-09 14:05:07.123456",
      "2021-03-09 14:05:07.123456+05",
      "2021-03-09 14:05:07.123456+05:45",
      "2021-03-09 14:05:07.123456+05:45:30",
  };
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const std::string prefix = full.substr(0, n);
    auto [t, err] = ParseTimestamp(prefix);
    EXPECT_EQ(!err, accepted.contains(prefix)) << '"' << prefix << "\": " << err.message();
  }
}

}  // namespace
}  // namespace sql

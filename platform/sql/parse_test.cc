#include "platform/sql/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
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
      {"-0", 0},
      {"-00012", -12},
      {"999999999999999999", 999999999999999999},
      {"-999999999999999999", -999999999999999999},
      {"1000000000000000000", 1000000000000000000},
      {"0000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    auto [n, err] = ParseInt64(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(n, c.want) << c.text;
  }
}

// The short reader takes up to 18 digits and hands longer or other text on;
// ParseInt64 answers the same either way.
TEST(ParseInt64Test, TheShortReaderTakesOnlyWhatCannotOverflow) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> shortValue;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"000000000000000042", 42},
      {"999999999999999999", 999999999999999999},
      {"-999999999999999999", -999999999999999999},
      {"0000000000000000042", std::nullopt},
      {"1000000000000000000", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseShortInt64(c.text), c.shortValue) << '"' << c.text << '"';
    if (c.shortValue) {
      auto [n, err] = ParseInt64(c.text);
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(n, *c.shortValue) << c.text;
    }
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
      {"--1", "invalid syntax"},
      {"1-", "invalid syntax"},
      {"12345678901234567a", "invalid syntax"},
      {"/", "invalid syntax"},
      {":", "invalid syntax"},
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

// The fixed-layout reader takes the common layout and hands the rest to the
// general one; both ways, ParseTimestamp answers what the general reader does.
TEST(ParseTimestampTest, TheFixedLayoutReaderAgreesWithTheGeneralOne) {
  struct Case {
    std::string text;
    bool fixedLayout;  // read by ParseCommonTimestamp
  };
  const Case cases[] = {
      {"2021-03-09 14:05:07+01", true},
      {"2021-03-09 14:05:07", true},
      {"2021-03-09 14:05:07.1+01", true},
      {"2021-03-09 14:05:07.12+01", true},
      {"2021-03-09 14:05:07.123+01", true},
      {"2021-03-09 14:05:07.1234+01", true},
      {"2021-03-09 14:05:07.12345+01", true},
      {"2021-03-09 14:05:07.123456+01", true},
      {"2021-03-09 14:05:07.123456789", true},
      {"2021-03-09 14:05:07.000000+00", true},
      {"2021-03-09 14:05:07+05:45", true},
      {"2021-03-09 14:05:07+05:45:30", true},
      {"2021-03-09 14:05:07-03:30", true},
      {"1900-01-01 00:19:32-00:00:01", true},
      {"2021-03-09 14:05:07-99", true},
      {"2021-03-09 14:05:07+99:59:59", true},
      {"2024-02-29 00:00:00+00", true},
      {"2000-02-29 12:00:00+00", true},
      {"1900-02-28 23:59:59.999999+00", true},
      {"2021-12-31 23:59:59.999999-01", true},
      {"0001-01-01 00:00:00+00", true},
      {"9999-12-31 23:59:59.999999+14", true},
      {"1969-12-31 23:59:59.5+00", true},
      // Handed on: the general reader reads these or refuses them.
      {"10000-01-01 00:00:00+00", false},
      {"294276-12-31 23:59:59.999999+00", false},
      {"0044-03-15 00:00:00+00:53:28 BC", false},
      {"2021-03-09 14:05:07+01 BC", false},
      {"infinity", false},
      {"-infinity", false},
      {"2021-03-09", false},
      {"2021-03-09 BC", false},
      {"2021-03-09 14:05:07+100", false},
      {"2021-03-09 14:05:07+167:30", false},
      {"2021-03-09 14:05:07-024", false},
      {"2021-03-09 14:05:07+168", false},
      {"2021-03-09 24:00:00+00", false},
      {"2021-03-09 23:60:00+00", false},
      {"2021-03-09 23:59:60+00", false},
      {"2021-02-29 00:00:00+00", false},
      {"1900-02-29 00:00:00+00", false},
      {"2021-04-31 00:00:00+00", false},
      {"2021-00-01 00:00:00+00", false},
      {"2021-01-00 00:00:00+00", false},
      {"0000-01-01 00:00:00+00", false},
      {"2021-03-09 14:05:07.+00", false},
      {"2021-03-09 14:05:07.1234567890+00", false},
      {"2021-03-09 14:05:071+00", false},
      {"2021-03-09 14:05:07+1", false},
      {"2021-03-09 14:05:07+01:", false},
      {"2021-03-09 14:05:07+01:5", false},
      {"2021-03-09 14:05:07+01:555", false},
      {"2021-03-09 14:05:07+01:00:", false},
      {"2021-03-09 14:05:07+01:00:0", false},
      {"2021-03-09 14:05:07+01:00:000", false},
      {"2021-03-09 14:05:07+01:60", false},
      {"2021-03-09 14:05:07+01:00:60", false},
      {"2021-03-09 14:05:07+01 ", false},
      {"2021-03-09 14:05:07Z", false},
      {"2021-03-09T14:05:07+01", false},
      {"2021-03-09 14:05:07 CET", false},
      {"2021-3-09 14:05:07+01", false},
      {"202a-03-09 14:05:07+01", false},
      {"2021-03-09 14:0a:07+01", false},
      {"2021-03-09 14:05:07.12a", false},
      {"\xd9\xa1"
       "021-03-09 14:05:07+01",
       false},
      {std::string("2021-03-09 14:05:07\0+01", 23), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto fixed = ParseCommonTimestamp(c.text);
    const auto [general, generalErr] = ParseTimestampInAnyForm(c.text);
    const auto [t, err] = ParseTimestamp(c.text);
    EXPECT_EQ(fixed.has_value(), c.fixedLayout) << '"' << c.text << '"';
    if (fixed) {
      EXPECT_FALSE(generalErr) << c.text << ": " << generalErr.message();
      EXPECT_EQ(*fixed, general) << c.text;
    }
    EXPECT_EQ(err, generalErr) << '"' << c.text << '"';
    EXPECT_EQ(t, general) << c.text;
  }
}

// Every instant of one day, at a second and at a fraction, at offsets on both
// sides of UTC: the fixed-layout reader reads what the general reader reads.
TEST(ParseTimestampTest, TheFixedLayoutReaderAgreesAcrossADayAndItsEdges) {
  const base::Date dates[] = {{2024, 2, 29}, {2023, 12, 31}, {1970, 1, 1}, {1, 1, 1}};
  const char* suffixes[] = {"", ".5", ".000001+00", "+05:45", "-12:00:30", "+00"};
  int read = 0;
  for (const base::Date& date : dates) {
    for (int second = 0; second < 86400; second += 7 * 60 + 13) {
      for (const char* suffix : suffixes) {
        char clock[16];
        std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", second / 3600, second / 60 % 60,
                      second % 60);
        const std::string text = date.ISO() + clock + suffix;
        const auto fixed = ParseCommonTimestamp(text);
        const auto [general, err] = ParseTimestampInAnyForm(text);
        ASSERT_TRUE(fixed.has_value()) << text;
        ASSERT_FALSE(err) << text << ": " << err.message();
        EXPECT_EQ(*fixed, general) << text;
        ++read;
      }
    }
  }
  EXPECT_GT(read, 1000);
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

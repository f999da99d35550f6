/*
 * Pins the display texts at the edges where their form or number changes, measured against fixed
 * times so that no result depends on the clock.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

using base::kHour;
using base::kMinute;
using base::kSecond;

const base::Time kNow = base::Time::FromCivil({{2021, 3, 9}, 14, 5, 7, 0}, 3600);

TEST(FormatCreatedAtTest, AcrossBoundaries) {
  struct Case {
    base::Duration ago;
    const char* want;
  };
  // Ages round down, so -30 seconds is -0.5 minutes and shows -1, not 0. Exactly 24 hours still
  // counts in hours; the smallest step beyond it gives the date. A negative age is always under an
  // hour, so -3 hours shows as -180 minutes.
  const Case cases[] = {
      {0, "Prije 0 minuta."},
      {59 * kMinute + 59 * kSecond, "Prije 59 minuta."},
      {kHour - 1, "Prije 59 minuta."},
      {kHour, "Prije 1 sati."},
      {23 * kHour + 59 * kMinute, "Prije 23 sati."},
      {24 * kHour, "Prije 24 sati."},
      {24 * kHour + kSecond, "03.08.2021. 14:05:06"},
      {24 * kHour + 1, "03.08.2021. 14:05:06"},
      {-30 * kSecond, "Prije -1 minuta."},
      {-5 * kMinute, "Prije -5 minuta."},
      {-1, "Prije -1 minuta."},
      {-3 * kHour, "Prije -180 minuta."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCreatedAt(kNow.Add(-c.ago), kNow), c.want) << "ago " << c.ago;
  }
}

TEST(FormatCreatedAtTest, DateFormIsMonthFirstInTheRecordsOwnZone) {
  const base::Time created = base::Time::FromCivil({{2021, 3, 9}, 14, 5, 7, 0}, -5 * 3600);
  // In this zone, 14 hours ahead, the creation time would read 04:05:07 on the 10th, so using the
  // wrong zone shows in the text.
  const base::Time now = created.Add(30 * 24 * kHour).In(9 * 3600);
  EXPECT_EQ(FormatCreatedAt(created, now), "03.09.2021. 14:05:07");
  EXPECT_EQ(FormatCreatedAt(base::Time::FromCivil({{987, 12, 1}, 0, 0, 0, 0}, 0), now),
            "12.01.0987. 00:00:00");
}

TEST(SourceNameTest, OnlyKlixSourceIsKlix) {
  EXPECT_EQ(SourceName(KlixSource), "klix");
  for (std::int64_t id : {std::int64_t{2}, std::int64_t{0}, std::int64_t{-1}, INT64_MAX})
    EXPECT_EQ(SourceName(id), "starenovine") << id;
}

TEST(FillDisplayFieldsTest, SetsBothFields) {
  DisplayArticle a;
  a.SourceId = 1;
  a.CreatedAt = kNow.Add(-2 * kHour);
  FillDisplayFields(a, kNow);
  EXPECT_EQ(a.SourceName, "klix");
  EXPECT_EQ(a.FormatedCreatedAt, "Prije 2 sati.");
}

}  // namespace
}  // namespace model

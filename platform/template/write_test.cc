// The plan an action takes for its commonest values must write exactly what
// the general writer writes, for every chain of escapers and kind of value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/template/program.h"

namespace tmpl::detail {
namespace {

// Writes each sample value twice, through WriteValue and through WritePlanned with the plan from
// PlanWrite, and compares the strings. A plan that left all work to the general writer would pass
// that comparison too, so a second test checks that common chains really are planned.
constexpr int kEscapers = static_cast<int>(Escaper::kCssString) + 1;

// Counts through the numeric values of Escaper, which assumes that they run from 0 without gaps
// and that kCssString is the last. An escaper added after it stays untested until kEscapers names
// the new last one.
std::vector<Chain> AllChains() {
  std::vector<Chain> chains;
  for (int inner = 0; inner < kEscapers; ++inner) {
    for (int outer = 0; outer < kEscapers; ++outer) {
      for (bool starts_unquoted : {false, true}) {
        chains.push_back(
            {static_cast<Escaper>(inner), static_cast<Escaper>(outer), starts_unquoted});
      }
    }
  }
  return chains;
}

TEST(WritePlanTest, WritesWhatTheGeneralWriterWrites) {
  // Values borrow these strings, so the array has to outlive the vector below. The text with a
  // zero byte gives its length, 8, because otherwise the string would end after "nul".
  const std::string texts[] = {
      "",
      "plain words",
      "a&b<c>\"d'e =f`g\th\ni",
      "javascript:alert(1)",
      "https://example.ba/a b?q=1&r=2#frag, 2x",
      "/put/ev:il?x=%41#y",
      "ime \xc4\x8d\xc4\x87 \xe2\x80\xa8 bad \xff\xfe end",
      std::string("nul\0byte", 8),
      "$(x) {y} [z] *+.?^|\\/",
  };
  const base::Time times[] = {base::Time::FromUnix(1700000000, 0, 3600),
                              base::Time::FromUnix(-1, 500000000, -5400),
                              base::Time::FromUnix(0, 0, 0)};
  std::vector<Value> values;
  for (const std::string& t : texts) {
    values.push_back(Value(t));
    // The same bytes also go in as trusted HTML, to run the branches that depend on trust.
    values.push_back(Value::TrustedHTML(t));
  }
  values.push_back(Value::TrustedHTML("<b class=\"x\">bold</b> &amp; <i>it</i>"));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly; the minimum has the longest
  // decimal form, 20 characters.
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-12}, std::int64_t{9007199254740993},
                         std::numeric_limits<std::int64_t>::min()}) {
    values.push_back(Value(i));
  }
  for (const base::Time& t : times) values.push_back(Value(t));
  values.push_back(Value(true));
  values.push_back(Value());

  // Shared by both writers and never cleared here, so a writer that relied on it being empty would
  // show a difference.
  std::string scratch;
  int cases = 0;
  for (const Chain& chain : AllChains()) {
    const WritePlan plan = PlanWrite(chain);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The prefix makes the value start past position 0, so a writer that cuts back too far
      // damages it visibly.
      std::string general = "<prefix>", planned = "<prefix>";
      WriteValue(general, chain, values[i], scratch);
      WritePlanned(planned, plan, chain, values[i], scratch);
      // The value number follows the order of insertion: 0 to 17 are the nine texts, each plain
      // and then trusted, 18 the bold markup, 19 to 22 the integers, 23 to 25 the times, 26 true
      // and 27 no value.
      ASSERT_EQ(planned, general) << "inner " << static_cast<int>(chain.inner) << ", outer "
                                  << static_cast<int>(chain.outer) << ", starts unquoted "
                                  << chain.starts_unquoted << ", value " << i;
      ++cases;
    }
  }
  // Shows that the loops really ran: 28 values with 2 flags make 56 cases for each pair of
  // escapers.
  EXPECT_EQ(cases, kEscapers * kEscapers * 2 * static_cast<int>(values.size()));
}

// The chains of ordinary pages take the planned path for their values.
TEST(WritePlanTest, CommonChainsArePlanned) {
  const WritePlan text = PlanWrite({Escaper::kHtmlText, Escaper::kNone, false});
  EXPECT_EQ(text.text, WritePlan::Text::kHtml);
  EXPECT_TRUE(text.html_as_is);
  EXPECT_TRUE(text.ints_as_is);
  EXPECT_TRUE(text.times_as_is);

  const WritePlan href = PlanWrite({Escaper::kUrlPath, Escaper::kAttr, false});
  EXPECT_EQ(href.text, WritePlan::Text::kUrl);
  EXPECT_EQ(href.url_attr, AttrQuoting::kQuoted);
  EXPECT_FALSE(href.url_start);
  EXPECT_TRUE(href.ints_as_is);
  EXPECT_FALSE(href.times_as_is);  // ':' and '+' are encoded in a path

  // The flag is false although the attribute is unquoted, so PlanWrite goes on to plan it; with
  // true it would return the general plan at once.
  const WritePlan start = PlanWrite({Escaper::kUrlStart, Escaper::kAttrUnquoted, false});
  EXPECT_EQ(start.text, WritePlan::Text::kUrl);
  EXPECT_TRUE(start.url_start);
  EXPECT_EQ(start.url_attr, AttrQuoting::kUnquoted);

  // An empty value there needs its placeholder, which only the general writer adds.
  const WritePlan unquoted = PlanWrite({Escaper::kAttrUnquoted, Escaper::kNone, true});
  EXPECT_EQ(unquoted.text, WritePlan::Text::kGeneral);
  EXPECT_FALSE(unquoted.ints_as_is);

  const WritePlan regexp = PlanWrite({Escaper::kJsRegexp, Escaper::kNone, false});
  EXPECT_EQ(regexp.text, WritePlan::Text::kGeneral);
  EXPECT_FALSE(regexp.ints_as_is);  // '-' means something there
}

}  // namespace
}  // namespace tmpl::detail

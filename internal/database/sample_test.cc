// db/sample.sql loads into the schema, twice without harm, and shows what
// the home page and the article pages should: today's articles with the one
// made at midnight, without the one of 10 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "internal/database/database.h"
#include "platform/testing/cluster.h"

namespace database {
namespace {

using testkit::NoCluster;
using testkit::ScopedEnv;

// Gives a test an empty articles table whose ids start over, and one handle, store_, that stays
// open through TearDown.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NoCluster()) GTEST_SKIP() << *why;
    auto [store, err] = Connect();
    ASSERT_FALSE(err) << err.message();
    store_ = std::move(store);
    // Connect does not contact the server, so an unreachable one first shows here.
    ASSERT_FALSE(store_.Exec("truncate articles restart identity"));
  }

  void TearDown() override {
    // gtest runs TearDown even after a skip in SetUp, when store_ was never opened.
    if (NoCluster()) return;
    EXPECT_FALSE(store_.Exec("truncate articles restart identity"));
  }

  static bool Load() {
    const char* password = std::getenv("DB_PASSWORD");
    ScopedEnv pgpassword("PGPASSWORD", password == nullptr ? "" : password);
    // -X ignores any psqlrc, and ON_ERROR_STOP makes psql exit non-zero at the first failing
    // statement instead of carrying on.
    return testkit::Run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                         "-p", "5432", "-U", "dalmorin", "-d", "dalmorinweb", "-f", SAMPLE_SQL});
  }

  // The id and time of the article with this slug.
  std::pair<std::int64_t, base::Time> Find(std::string_view slug) {
    auto [stmt, err] = store_.Prepare("select id, created_at from articles where slug = $1");
    EXPECT_FALSE(err) << err.message();
    std::int64_t id = 0;
    base::Time createdAt;
    // An unknown slug fails the scan. That is recorded as a failure but the test goes on, since
    // ASSERT needs a function returning void.
    const base::Error scanErr = stmt.QueryRow(slug).Scan(id, createdAt);
    EXPECT_FALSE(scanErr) << slug << ": " << scanErr.message();
    return {id, createdAt};
  }

  std::int64_t Count() {
    auto [stmt, err] = store_.Prepare("select count(*) from articles");
    EXPECT_FALSE(err) << err.message();
    // No real count is negative, so a failed scan cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_FALSE(stmt.QueryRow().Scan(n));
    return n;
  }

  sql::DB store_;
};

TEST_F(SampleTest, LoadsTwiceAndShowsTodaysArticles) {
  ASSERT_TRUE(Load());
  const std::int64_t loaded = Count();
  EXPECT_GE(loaded, 24);
  ASSERT_TRUE(Load());
  // A script that only inserted would turn 24 rows into 48 here.
  EXPECT_EQ(Count(), loaded);

  const auto [midnightID, midnight] = Find("ponoc-u-redakciji");
  const auto [tenID, tenAt] = Find("uskoro-vise");
  // The sum is zero only when hour, minute and second are all zero; the fraction is checked apart.
  EXPECT_EQ(midnight.civil().hour * 3600 + midnight.civil().minute * 60 + midnight.civil().second,
            0);
  EXPECT_EQ(midnight.nanos(), 0);

  auto [today, err] = ArticlesForDay(store_, midnight);
  ASSERT_FALSE(err) << err.message();
  EXPECT_GE(today.size(), 10u);
  const auto has = [&list = today](std::int64_t id) {
    return std::any_of(list.begin(), list.end(), [id](const auto& a) { return a.ID == id; });
  };
  // This article was created at the day's first instant, so the lower bound has to be inclusive.
  EXPECT_TRUE(has(midnightID));
  // Ten characters miss the limit, which asks for more than 10.
  EXPECT_FALSE(has(tenID));
  EXPECT_TRUE(std::is_sorted(today.begin(), today.end(),
                             [](const auto& a, const auto& b) { return a.ID > b.ID; }));
  std::set<std::string> sources;
  for (const auto& a : today) sources.insert(a.SourceName);
  EXPECT_EQ(sources, (std::set<std::string>{"klix", "starenovine"}));

  auto [ten, tenErr] = ArticleByID(store_, tenID, "uskoro-vise");
  ASSERT_FALSE(tenErr) << tenErr.message();
  EXPECT_EQ(ten.Content.text.size(), 10u);

  // The smallest step back from midnight lands on the previous date, whose list must not take in
  // the midnight article.
  auto [yesterday, yesterdayErr] = ArticlesForDay(store_, midnight.Add(-1));
  ASSERT_FALSE(yesterdayErr) << yesterdayErr.message();
  EXPECT_FALSE(yesterday.empty());
  for (const auto& a : yesterday) EXPECT_LT(a.CreatedAt - midnight, 0) << a.Slug;
}

}  // namespace
}  // namespace database

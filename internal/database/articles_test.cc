#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "platform/testing/cluster.h"

namespace database {
namespace {

using base::kHour;
using base::kMinute;
using testkit::NoCluster;
using testkit::ScopedEnv;

constexpr std::int32_t kSarajevoWinter = 3600;

base::Time Sarajevo(base::Date date, int hour, int minute, int second = 0, std::int32_t nanos = 0) {
  return base::Time::FromCivil({date, hour, minute, second, nanos}, kSarajevoWinter);
}

// Noon of a date at UTC: a `day` whose date is that date.
base::Time NoonOf(base::Date date) { return base::Time::FromCivil({date, 12, 0, 0, 0}, 0); }

Clock FixedClock(base::Time now) {
  return [now] { return now; };
}

std::vector<std::int64_t> IDs(const std::vector<model::DisplayArticle>& articles) {
  std::vector<std::int64_t> ids;
  for (const auto& a : articles) ids.push_back(a.ID);
  return ids;
}

TEST(DayBoundsTest, TheDateOfTheDayInItsOwnZoneAndTheNext) {
  struct Case {
    base::Time day;
    const char* today;
    const char* tomorrow;
  };
  const Case cases[] = {
      {NoonOf({2021, 3, 9}), "2021-03-09", "2021-03-10"},
      {NoonOf({2021, 3, 31}), "2021-03-31", "2021-04-01"},
      {NoonOf({2021, 12, 31}), "2021-12-31", "2022-01-01"},
      {NoonOf({2024, 2, 28}), "2024-02-28", "2024-02-29"},
      {NoonOf({2024, 2, 29}), "2024-02-29", "2024-03-01"},
      {NoonOf({2023, 2, 28}), "2023-02-28", "2023-03-01"},
      {NoonOf({987, 6, 30}), "0987-06-30", "0987-07-01"},
      // 22:30 UTC on 31 March is already 1 April at +02:00; 02:00 UTC on 1
      // April is still 31 March at -05:00.
      {base::Time::FromCivil({{2021, 3, 31}, 22, 30, 0, 0}, 0).In(2 * 3600), "2021-04-01",
       "2021-04-02"},
      {base::Time::FromCivil({{2021, 4, 1}, 2, 0, 0, 0}, 0).In(-5 * 3600), "2021-03-31",
       "2021-04-01"},
      {base::Time::FromCivil({{2021, 12, 31}, 23, 59, 59, 999999999}, 14 * 3600), "2021-12-31",
       "2022-01-01"},
  };
  for (const auto& c : cases) {
    const DayBounds bounds = DayBoundsOf(c.day);
    EXPECT_EQ(bounds.todayDate, c.today) << c.day.RFC3339();
    EXPECT_EQ(bounds.tomorrowDate, c.tomorrow) << c.day.RFC3339();
  }
}

// Needs no server: a slug that no row can hold is answered without asking,
// while any other slug would meet the refused connection.
TEST(ArticleByIDTest, ASlugNoRowCanHoldIsNotLookedUp) {
  auto [store, err] = sql::Open("postgres", "host=127.0.0.1 port=1 connect_timeout=5");
  ASSERT_FALSE(err) << err.message();
  const std::string slugs[] = {
      std::string("a\0b", 3),
      std::string(1, '\0'),
      "\xff",
      "abc\x80",
      "\xc3",              // cut short
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf8\x88\x80\x80\x80",
  };
  for (const auto& slug : slugs) {
    auto [article, lookupErr] = ArticleByID(store, 1, slug);
    EXPECT_EQ(lookupErr, sql::ErrNoRows()) << lookupErr.message();
    EXPECT_EQ(article, model::DisplayArticle());
  }
  for (const std::string slug :
       {"", "plain-slug", "\xc4\x8d\xc4\x87\xc5\xbe", "\xf0\x9f\x93\xb0"}) {
    auto [article, lookupErr] = ArticleByID(store, 1, slug);
    EXPECT_NE(lookupErr.message().find("Connection refused"), std::string::npos)
        << lookupErr.message();
  }
}

// Against the test cluster, in a session whose time zone is Europe/Sarajevo,
// so that a date's midnight is not UTC's.
class ArticlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NoCluster()) GTEST_SKIP() << *why;
    zone_.emplace("PGTZ", "Europe/Sarajevo");
    store_ = Connected();
    ASSERT_FALSE(store_.Exec("truncate articles restart identity"));
  }

  void TearDown() override {
    if (NoCluster()) return;
    EXPECT_FALSE(store_.Exec("truncate articles restart identity"));
  }

  static sql::DB Connected() {
    auto [store, err] = Connect();
    EXPECT_FALSE(err) << err.message();
    return std::move(store);
  }

  // Adds an article created at `createdAt`, a local time of the session's
  // zone such as "2021-03-09 00:00:00"; returns its id.
  std::int64_t Add(std::string_view content, std::string_view createdAt, std::int64_t source = 1,
                   std::string_view slug = "slug") {
    return AddTo(store_, content, createdAt, source, slug);
  }

  static std::int64_t AddTo(sql::DB& store, std::string_view content, std::string_view createdAt,
                            std::int64_t source = 1, std::string_view slug = "slug") {
    auto [stmt, err] = store.Prepare(
        "insert into articles (title, content, slug, original_url, source_id, created_at) "
        "values ('Naslov', $1, $2, 'https://example.com/a', $3, $4) returning id");
    EXPECT_FALSE(err) << err.message();
    std::int64_t id = 0;
    const base::Error insertErr = stmt.QueryRow(content, slug, source, createdAt).Scan(id);
    EXPECT_FALSE(insertErr) << insertErr.message();
    return id;
  }

  sql::DB store_;

 private:
  std::optional<ScopedEnv> zone_;
};

TEST_F(ArticlesTest, TheDayListHoldsTheDaysLongerArticlesHighestIDFirst) {
  const base::Date day{2021, 3, 9};
  const std::int64_t before = Add("a day too early", "2021-03-08 23:59:59.999999");
  const std::int64_t midnight = Add("created at midnight", "2021-03-09 00:00:00");
  const std::int64_t ten = Add("0123456789", "2021-03-09 10:00:00");
  const std::int64_t eleven = Add("0123456789X", "2021-03-09 10:00:00");
  const std::int64_t tenLetters = Add("čćžšđČĆŽŠĐ", "2021-03-09 10:00:00");  // 20 bytes
  const std::int64_t markup = Add("<p>Prvi red</p>\nDrugi red\r\n", "2021-03-09 11:00:00", 2);
  const std::int64_t last = Add("the last moment of the day", "2021-03-09 23:59:59.999999");
  const std::int64_t next = Add("created at the next midnight", "2021-03-10 00:00:00");
  struct Case {
    base::Date date;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {{2021, 3, 8}, {before}},
      {day, {last, markup, eleven, midnight}},
      {{2021, 3, 10}, {next}},
      {{2021, 3, 11}, {}},
  };
  for (const auto& c : cases) {
    auto [articles, err] = ArticlesForDay(store_, NoonOf(c.date));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(IDs(articles), c.want) << c.date.ISO();
  }
  EXPECT_NE(ten, 0);
  EXPECT_NE(tenLetters, 0);
}

TEST_F(ArticlesTest, TheDayListKeepsTheContentAsStoredAndFillsTheDisplayFields) {
  const std::int64_t id =
      Add("<p>Prvi red</p>\nDrugi red\r\n", "2021-03-09 11:00:00", 2, "prvi-red");
  const base::Time created = Sarajevo({2021, 3, 9}, 11, 0);
  auto [articles, err] =
      ArticlesForDay(store_, NoonOf({2021, 3, 9}), FixedClock(created.Add(90 * kMinute)));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(articles.size(), 1u);
  model::DisplayArticle want;
  want.ID = id;
  want.Title = "Naslov";
  want.Content = base::HTML{"<p>Prvi red</p>\nDrugi red\r\n"};
  want.Slug = "prvi-red";
  want.OriginalUrl = "https://example.com/a";
  want.SourceId = 2;
  want.CreatedAt = created;
  want.FormatedCreatedAt = "Prije 1 sati.";
  want.SourceName = "starenovine";
  EXPECT_EQ(articles[0], want);
  EXPECT_EQ(articles[0].CreatedAt.utc_offset(), kSarajevoWinter);
}

TEST_F(ArticlesTest, TheDateRollsOverAtTheEndOfAMonthAndOfAYear) {
  struct Case {
    base::Date day;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {{2021, 3, 31}, "2021-03-31 23:30:00", "2021-04-01 00:00:00"},
      {{2021, 12, 31}, "2021-12-31 23:30:00", "2022-01-01 00:00:00"},
      {{2024, 2, 28}, "2024-02-28 23:30:00", "2024-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    const std::int64_t inside = Add("inside the day", c.inside);
    Add("outside the day", c.outside);
    auto [articles, err] = ArticlesForDay(store_, NoonOf(c.day));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(IDs(articles), std::vector<std::int64_t>{inside}) << c.day.ISO();
  }
}

TEST_F(ArticlesTest, EachRowIsAgedAtTheTimeItIsRead) {
  const base::Time created = Sarajevo({2021, 3, 9}, 10, 0);
  for (std::int64_t source : {1, 2, 0, -1})
    Add("same time, four sources", "2021-03-09 10:00:00", source);
  base::Time now = created;
  auto clock = [&now] {
    const base::Time t = now;
    now = now.Add(kHour);
    return t;
  };
  auto [articles, err] = ArticlesForDay(store_, NoonOf({2021, 3, 9}), clock);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(articles.size(), 4u);
  // Highest id first: sources -1, 0, 2, 1.
  const char* wantAge[] = {"Prije 0 minuta.", "Prije 1 sati.", "Prije 2 sati.", "Prije 3 sati."};
  const char* wantSource[] = {"starenovine", "starenovine", "starenovine", "klix"};
  for (std::size_t i = 0; i < articles.size(); ++i) {
    EXPECT_EQ(articles[i].FormatedCreatedAt, wantAge[i]) << i;
    EXPECT_EQ(articles[i].SourceName, wantSource[i]) << i;
  }
}

TEST_F(ArticlesTest, OldArticlesShowTheirDateInTheSessionsZone) {
  const std::int64_t id = Add("from two days ago", "2021-03-07 09:05:07");
  auto [article, err] =
      ArticleByID(store_, id, "slug", FixedClock(Sarajevo({2021, 3, 9}, 12, 0).In(0)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(article.FormatedCreatedAt, "03.07.2021. 09:05:07");
}

TEST_F(ArticlesTest, TheArticlePageShowsLineFeedsAsLineBreaks) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb", "a<br>\nb"},
      {"a\r\nb", "a\r<br>\nb"},
      {"\n", "<br>\n"},
      {"a\n\nb\n", "a<br>\n<br>\nb<br>\n"},
      {"0123456789", "0123456789"},
      {"<p>Prvi</p><p>Drugi</p>", "<p>Prvi</p><p>Drugi</p>"},
      {"", ""},
  };
  const base::Time created = Sarajevo({2021, 3, 9}, 10, 0);
  for (const auto& c : cases) {
    const std::int64_t id = Add(c.content, "2021-03-09 10:00:00", 1, "neki-naslov");
    auto [article, err] =
        ArticleByID(store_, id, "neki-naslov", FixedClock(created.Add(-5 * kMinute)));
    ASSERT_FALSE(err) << err.message();
    model::DisplayArticle want;
    want.ID = id;
    want.Title = "Naslov";
    want.Content = base::HTML{c.want};
    want.Slug = "neki-naslov";
    want.OriginalUrl = "https://example.com/a";
    want.SourceId = 1;
    want.CreatedAt = created;
    want.FormatedCreatedAt = "Prije -5 minuta.";
    want.SourceName = "klix";
    EXPECT_EQ(article, want) << c.content;
  }
}

TEST_F(ArticlesTest, AnyOtherIDOrSlugFindsNoRow) {
  const std::int64_t id = Add("an article", "2021-03-09 10:00:00", 1, "prava-vijest");
  Add("another article", "2021-03-09 10:00:00", 1, "druga-vijest");
  struct Case {
    std::int64_t id;
    std::string slug;
  };
  const Case cases[] = {
      {id, "druga-vijest"},
      {id, "Prava-vijest"},
      {id, "prava-vijest "},
      {id, "prava"},
      {id, ""},
      {id + 2, "prava-vijest"},
      {0, "prava-vijest"},
      {-id, "prava-vijest"},
  };
  for (const auto& c : cases) {
    auto [article, err] = ArticleByID(store_, c.id, c.slug);
    EXPECT_EQ(err.message(), "sql: no rows in result set") << c.id << " " << c.slug;
    EXPECT_EQ(article, model::DisplayArticle());
  }
  auto [found, err] = ArticleByID(store_, id, "prava-vijest");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(found.ID, id);
}

// A temporary table named articles, without the NOT NULL constraints, hides
// the real one for the one session of the handle.
class NullColumnTest : public ArticlesTest {
 protected:
  static sql::DB WithNullableArticles() {
    sql::DB store = Connected();
    EXPECT_FALSE(store.Exec(
        "create temporary table articles (id bigint, title text, content text, slug text, "
        "original_url text, source_id bigint, created_at timestamptz)"));
    return store;
  }
};

TEST_F(NullColumnTest, TheDayListReturnsTheRowsBeforeTheNullWithTheError) {
  struct Case {
    const char* column;
    std::string want;
  };
  const Case cases[] = {
      {"title",
       "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
       "unsupported"},
      {"slug",
       "sql: Scan error on column index 3, name \"slug\": converting NULL to string is "
       "unsupported"},
      {"original_url",
       "sql: Scan error on column index 4, name \"original_url\": converting NULL "
       "to string is unsupported"},
      {"source_id",
       "sql: Scan error on column index 5, name \"source_id\": converting NULL to "
       "int64 is unsupported"},
  };
  for (const auto& c : cases) {
    sql::DB store = WithNullableArticles();
    ASSERT_FALSE(store.Exec(
        "insert into articles select n, 'Naslov', 'long enough content', 'slug', 'url', 1, "
        "'2021-03-09 10:00:00' from generate_series(1, 4) n"));
    ASSERT_FALSE(
        store.Exec(std::string("update articles set ") + c.column + " = null where id = 2"));
    auto [articles, err] = ArticlesForDay(store, NoonOf({2021, 3, 9}));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(IDs(articles), (std::vector<std::int64_t>{4, 3})) << c.column;
    for (const auto& a : articles) EXPECT_EQ(a.FormatedCreatedAt.empty(), false);
  }
  auto [real, err] = ArticlesForDay(store_, NoonOf({2021, 3, 9}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(real.empty()) << "the temporary tables were another session's";
}

TEST_F(NullColumnTest, TheArticlePageReturnsAnEmptyRecordWithTheError) {
  sql::DB store = WithNullableArticles();
  ASSERT_FALSE(store.Exec(
      "insert into articles values (1, 'Naslov', null, 'slug', 'url', 1, '2021-03-09 10:00:00')"));
  auto [article, err] = ArticleByID(store, 1, "slug");
  EXPECT_EQ(err.message(),
            "sql: Scan error on column index 2, name \"content\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(article, model::DisplayArticle());
}

TEST_F(ArticlesTest, TheContentOfTenCharactersIsOnlyOnItsOwnPage) {
  const std::int64_t ten = Add("0123456789", "2021-03-09 10:00:00");
  auto [articles, err] = ArticlesForDay(store_, NoonOf({2021, 3, 9}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(articles.empty());
  auto [article, lookupErr] = ArticleByID(store_, ten, "slug");
  EXPECT_FALSE(lookupErr) << lookupErr.message();
  EXPECT_EQ(article.Content.text, "0123456789");
}

TEST_F(ArticlesTest, AStoppedServerFailsTheFirstQueryWithLibpqsText) {
  Add("an article stored before the stop", "2021-03-09 10:00:00");
  {
    testkit::StoppedCluster stopped;
    ASSERT_TRUE(stopped.stopped()) << "could not stop the cluster with WEB_TEST_PG_CONTROL";
    auto [store, err] = Connect();
    ASSERT_FALSE(err) << "Connect itself must not contact the server: " << err.message();
    auto [articles, dayErr] = ArticlesForDay(store, NoonOf({2021, 3, 9}));
    auto [article, idErr] = ArticleByID(store, 1, "slug");
    for (const base::Error& e : {dayErr, idErr}) {
      EXPECT_NE(e.message().find("connection to server at \"localhost\" (127.0.0.1), port 5432 "
                                 "failed: Connection refused"),
                std::string::npos)
          << e.message();
      EXPECT_FALSE(e.message().ends_with('\n'));
      const char* password = std::getenv("DB_PASSWORD");
      if (password != nullptr && *password != '\0') {
        EXPECT_EQ(e.message().find(password), std::string::npos);
      }
    }
    EXPECT_TRUE(articles.empty());
    EXPECT_EQ(article, model::DisplayArticle());
  }
  // Once started again, a new handle finds the data again.
  store_ = Connected();
  auto [articles, err] = ArticlesForDay(store_, NoonOf({2021, 3, 9}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(articles.size(), 1u);
}

}  // namespace
}  // namespace database

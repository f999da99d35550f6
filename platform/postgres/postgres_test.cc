// The "postgres" driver against a real server: the test cluster that
// scripts/test starts (WEB_TEST_PG_CLUSTER), role dalmorin with the password
// in DB_PASSWORD.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/postgres/auth.h"
#include "platform/sql/sql.h"
#include "platform/testing/cluster.h"

namespace postgres {
namespace {

using namespace sql;

constexpr const char* kDSN =
    "host=127.0.0.1 port=5432 user=dalmorin dbname=dalmorinweb sslmode=disable";

using testkit::NoCluster;
using testkit::ScopedEnv;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NoCluster()) GTEST_SKIP() << *why;
    const char* password = std::getenv("DB_PASSWORD");
    password_.emplace("PGPASSWORD", password == nullptr ? std::string() : std::string(password));
  }

  static DB Connected() {
    auto [db, err] = Open("postgres", kDSN);
    EXPECT_FALSE(err) << err.message();
    return std::move(db);
  }

  // The one text value `query` returns.
  static std::string Text(DB& db, std::string_view query) {
    auto [stmt, err] = db.Prepare(query);
    EXPECT_FALSE(err) << err.message();
    std::string text;
    if (auto scanErr = stmt.QueryRow().Scan(text)) ADD_FAILURE() << scanErr.message();
    return text;
  }

 private:
  std::optional<ScopedEnv> password_;
};

TEST_F(PostgresTest, TimestampsKeepTheSessionsOffsetAndMicroseconds) {
  struct Case {
    const char* zone;
    const char* instant;  // in UTC
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"UTC", "2021-03-09 14:05:07+00", 1615298707, 0, 0},
      {"Asia/Kathmandu", "2021-03-09 08:20:07.123456+00", 1615278007, 123456000, 20700},
      {"America/St_Johns", "2021-01-15 12:00:00.5+00", 1610712000, 500000000, -12600},
      {"America/St_Johns", "2021-07-15 12:00:00.000001+00", 1626350400, 1000, -9000},
      {"Europe/Amsterdam", "1900-01-01 00:00:00+00", -2208988800, 0, 1172},
      {"Europe/Amsterdam", "1916-06-01 00:00:00+00", -1691020800, 0, 4772},
      {"Europe/Dublin", "1900-01-01 00:00:00+00", -2208988800, 0, -1521},
      {"Europe/Sarajevo", "1969-12-31 23:59:59.999999+00", -1, 999999000, 3600},
      // The server writes offsets beyond 99 hours with three digits.
      {"FOO+24", "2021-03-09 01:02:03+00", 1615251723, 0, -24 * 3600},
      {"FOO+100", "2021-03-09 01:02:03+00", 1615251723, 0, -100 * 3600},
      {"FOO-167", "2021-03-09 01:02:03+00", 1615251723, 0, 167 * 3600},
  };
  DB db = Connected();
  for (const auto& c : cases) {
    ASSERT_FALSE(db.Exec(std::string("set TimeZone = '") + c.zone + "'"));
    auto [stmt, err] = db.Prepare("select $1::timestamptz as t");
    ASSERT_FALSE(err) << err.message();
    base::Time t;
    const base::Error scanErr = stmt.QueryRow(c.instant).Scan(t);
    ASSERT_FALSE(scanErr) << c.zone << ": " << scanErr.message();
    EXPECT_EQ(t.unix_seconds(), c.unix_seconds) << c.zone << " " << c.instant;
    EXPECT_EQ(t.nanos(), c.nanos) << c.zone << " " << c.instant;
    EXPECT_EQ(t.utc_offset(), c.offset) << c.zone << " " << c.instant;
  }
}

TEST_F(PostgresTest, ValuesThatDoNotFitGiveScanErrors) {
  struct Case {
    const char* query;
    bool intoInteger;
    std::string want;
  };
  const std::string col = "sql: Scan error on column index 0, name \"v\": ";
  const Case cases[] = {
      {"select 'infinity'::timestamptz as v", false,
       col + "converting \"infinity\" to time: infinity is not a point in time"},
      {"select '-infinity'::timestamptz as v", false,
       col + "converting \"-infinity\" to time: infinity is not a point in time"},
      {"select '0044-03-15 12:00:00+00 BC'::timestamptz as v", false,
       col + "converting \"0044-03-15 12:00:00+00 BC\" to time: dates before the Common Era are "
             "unsupported"},
      {"select 9223372036854775808::numeric as v", true,
       col + "converting \"9223372036854775808\" to int64: value out of range"},
      {"select (-9223372036854775809)::numeric as v", true,
       col + "converting \"-9223372036854775809\" to int64: value out of range"},
      {"select 1.5 as v", true, col + "converting \"1.5\" to int64: invalid syntax"},
      {"select 'Prije'::text as v", false, col + "converting \"Prije\" to time: invalid syntax"},
      {"select null::bigint as v", true, col + "converting NULL to int64 is unsupported"},
  };
  DB db = Connected();
  ASSERT_FALSE(db.Exec("set TimeZone = 'UTC'"));
  for (const auto& c : cases) {
    auto [stmt, err] = db.Prepare(c.query);
    ASSERT_FALSE(err) << err.message();
    std::int64_t n = 0;
    base::Time t;
    const base::Error scanErr = c.intoInteger ? stmt.QueryRow().Scan(n) : stmt.QueryRow().Scan(t);
    EXPECT_EQ(scanErr.message(), c.want) << c.query;
  }
}

TEST_F(PostgresTest, RemainingCountsTheRowsNotYetReached) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare("select i from generate_series(1, $1::int) as i");
  ASSERT_FALSE(err) << err.message();
  for (int count : {0, 1, 3}) {
    auto [rows, queryErr] = stmt.Query(count);
    ASSERT_FALSE(queryErr) << queryErr.message();
    for (int read = 0; read < count; ++read) {
      EXPECT_EQ(rows.Remaining(), count - read) << count;
      ASSERT_TRUE(rows.Next());
      std::int64_t i = 0;
      ASSERT_FALSE(rows.Scan(i));
      EXPECT_EQ(i, read + 1);
    }
    EXPECT_EQ(rows.Remaining(), 0) << count;
    EXPECT_FALSE(rows.Next());
    EXPECT_EQ(rows.Remaining(), 0) << count;
  }
}

TEST_F(PostgresTest, IntegersAtTheEdgesOfTheRange) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare("select $1::bigint as v");
  ASSERT_FALSE(err) << err.message();
  for (std::int64_t want : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                            std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    std::int64_t got = 0;
    ASSERT_FALSE(stmt.QueryRow(want).Scan(got));
    EXPECT_EQ(got, want);
  }
}

// With a declared type of text, "bigint = text" would have no operator.
TEST_F(PostgresTest, ParametersHaveNoDeclaredType) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare(
      "select n from (values (5::bigint), (6::bigint)) v(n) where n = $1 and now() > $2");
  ASSERT_FALSE(err) << err.message();
  std::int64_t n = 0;
  ASSERT_FALSE(stmt.QueryRow("5", base::Date{2021, 3, 9}).Scan(n));
  EXPECT_EQ(n, 5);
  ASSERT_FALSE(stmt.QueryRow(6, "2021-03-09").Scan(n));
  EXPECT_EQ(n, 6);
}

TEST_F(PostgresTest, ATextParameterHoldingANulIsRefused) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare("select $1::text as a, $2::text as b");
  ASSERT_FALSE(err) << err.message();
  auto [rows, queryErr] = stmt.Query("fine", std::string("ab\0cd", 5));
  EXPECT_EQ(queryErr.message(),
            "sql: parameter $2 holds a NUL byte, which PostgreSQL text cannot carry");
  std::string a, b;
  ASSERT_FALSE(stmt.QueryRow("x", "y").Scan(a, b));
  EXPECT_EQ(a + b, "xy");
}

TEST_F(PostgresTest, StatementsTakeTurnsOnTheUnnamedStatement) {
  DB db = Connected();
  auto [twice, err1] = db.Prepare("select $1::bigint * 2 as v");
  ASSERT_FALSE(err1) << err1.message();
  auto [label, err2] = db.Prepare("select 'label ' || $1 as v");
  ASSERT_FALSE(err2) << err2.message();
  auto [failing, err3] = db.Prepare("select $1::bigint as v");
  ASSERT_FALSE(err3) << err3.message();
  std::int64_t n = 0;
  std::string s;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(twice.QueryRow(i).Scan(n));
    EXPECT_EQ(n, 2 * i);
    // Parsed, then refused at its parameter: the unnamed statement is now this one.
    EXPECT_NE(failing.QueryRow("nope").Scan(n).message().find("invalid input syntax"),
              std::string::npos);
    ASSERT_FALSE(twice.QueryRow(i + 10).Scan(n));
    EXPECT_EQ(n, 2 * (i + 10));
    ASSERT_FALSE(twice.QueryRow(i + 20).Scan(n));
    EXPECT_EQ(n, 2 * (i + 20));
    ASSERT_FALSE(label.QueryRow(i).Scan(s));
    EXPECT_EQ(s, "label " + std::to_string(i));
    ASSERT_FALSE(failing.QueryRow(i).Scan(n));
    EXPECT_EQ(n, i);
  }
}

TEST_F(PostgresTest, ErrorsCarryTheServersOwnMessage) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare("select * from no_such_table");
  ASSERT_FALSE(err) << err.message();
  auto [rows, queryErr] = stmt.Query();
  EXPECT_TRUE(queryErr.message().starts_with("ERROR:  relation \"no_such_table\" does not exist"))
      << queryErr.message();
  EXPECT_EQ(queryErr.message().find('\n'), std::string::npos) << queryErr.message();
  // The connection is still good after an error.
  EXPECT_EQ(Text(db, "select 'ok'"), "ok");
}

TEST_F(PostgresTest, AWrongPasswordIsNotShownInTheError) {
  const std::string wrong = "not the 'password' \\ at all";
  ScopedEnv password("PGPASSWORD", wrong);
  auto [db, openErr] = Open("postgres", kDSN);
  ASSERT_FALSE(openErr);
  auto [stmt, prepareErr] = db.Prepare("select 1");
  // The login's last message goes with the first statement, so the server's
  // refusal of the password comes with the first query.
  const base::Error err = prepareErr ? prepareErr : stmt.Query().err;
  EXPECT_NE(err.message().find("password authentication failed for user \"dalmorin\""),
            std::string::npos)
      << err.message();
  EXPECT_EQ(err.message().find("password'"), std::string::npos) << err.message();
}

// The client's environment may ask for other date styles and encodings;
// timestamps and texts must still read right.
TEST_F(PostgresTest, DateStyleAndEncodingAreMadeUsableWhateverTheEnvironmentSays) {
  struct Case {
    const char* name;
    const char* value;
    const char* wantDateStyle;
  };
  const Case cases[] = {
      {"PGDATESTYLE", "German", "ISO, DMY"},
      {"PGDATESTYLE", "Postgres, MDY", "ISO, MDY"},
      {"PGOPTIONS", "-c DateStyle=SQL,DMY", "ISO, DMY"},
      {"PGOPTIONS", "-c DateStyle=ISO,YMD", "ISO, YMD"},
      {"PGCLIENTENCODING", "LATIN2", "ISO, MDY"},
      {"PGCLIENTENCODING", "SQL_ASCII", "ISO, MDY"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    ScopedEnv zone("PGTZ", "Asia/Kathmandu");
    DB db = Connected();
    EXPECT_EQ(Text(db, "select current_setting('DateStyle')"), c.wantDateStyle) << c.value;
    EXPECT_EQ(Text(db, "select current_setting('client_encoding')"), "UTF8") << c.value;
    auto [stmt, err] = db.Prepare("select '2021-03-09 08:20:07.25+00'::timestamptz, 'čćžšđ'");
    ASSERT_FALSE(err) << err.message();
    base::Time t;
    std::string word;
    const base::Error scanErr = stmt.QueryRow().Scan(t, word);
    ASSERT_FALSE(scanErr) << c.value << ": " << scanErr.message();
    EXPECT_EQ(t, base::Time::FromUnix(1615278007, 250000000, 20700)) << c.value;
    EXPECT_EQ(word, "čćžšđ") << c.value;
  }
}

// Whether the server side of a connection ended, asked over another one.
bool BackendGone(const std::string& pid) {
  auto [observer, err] = Open("postgres", kDSN);
  EXPECT_FALSE(err);
  auto [stmt, prepareErr] =
      observer.Prepare("select count(*) from pg_stat_activity where pid = $1");
  EXPECT_FALSE(prepareErr) << prepareErr.message();
  // The backend exits a moment after the client hangs up; the bound only
  // keeps a broken close from hanging the test.
  for (int i = 0; i < 500; ++i) {
    std::int64_t n = -1;
    if (auto scanErr = stmt.QueryRow(pid).Scan(n)) {
      ADD_FAILURE() << scanErr.message();
      return false;
    }
    if (n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(PostgresTest, CloseAndTheDestructorEndTheConnection) {
  std::string pid;
  {
    DB db = Connected();
    pid = Text(db, "select pg_backend_pid()::text");
  }
  EXPECT_TRUE(BackendGone(pid)) << "after the destructor";

  DB db = Connected();
  pid = Text(db, "select pg_backend_pid()::text");
  auto [stmt, err] = db.Prepare("select 1");
  ASSERT_FALSE(err);
  EXPECT_FALSE(db.Close());
  EXPECT_TRUE(BackendGone(pid)) << "after Close";
  auto [rows, queryErr] = stmt.Query();
  EXPECT_EQ(queryErr.message(), "sql: database is closed");
}

TEST_F(PostgresTest, ThreadsMayShareAHandle) {
  DB db = Connected();
  auto prepared = db.Prepare("select $1::bigint + 1");
  ASSERT_FALSE(prepared.err) << prepared.err.message();
  Stmt& stmt = prepared.value;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto [own, ownErr] = db.Prepare("select $1::text || '!'");
      for (int i = 0; i < 50; ++i) {
        std::int64_t n = 0;
        std::string s;
        if (stmt.QueryRow(t * 1000 + i).Scan(n) || n != t * 1000 + i + 1) ++wrong[t];
        if (ownErr || own.QueryRow(i).Scan(s) || s != std::to_string(i) + "!") ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The salted password is derived once per password, salt and iteration
// count; logins after the first reuse it, and all of them succeed.
TEST_F(PostgresTest, LoginsReuseTheSaltedPassword) {
  {
    DB first = Connected();
    EXPECT_EQ(Text(first, "select 'in'"), "in");
  }
  const std::size_t before = SaltedPasswordDerivations();
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto [db, err] = Open("postgres", kDSN);
        auto [stmt, prepareErr] = db.Prepare("select current_user");
        std::string user;
        if (prepareErr) {
          seen[t] = prepareErr.message();
        } else if (auto scanErr = stmt.QueryRow().Scan(user)) {
          seen[t] = scanErr.message();
        } else if (seen[t].empty() || seen[t] == user) {
          seen[t] = user;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen, std::vector<std::string>(8, "dalmorin"));
  EXPECT_EQ(SaltedPasswordDerivations(), before);
}

TEST_F(PostgresTest, AQueryPastTheThreadsDeadlineFailsAndTheConnectionIsNotReused) {
  DB db = Connected();
  auto [stmt, err] = db.Prepare("select pg_sleep(10)::text");
  ASSERT_FALSE(err) << err.message();
  base::Error queryErr;
  {
    const base::ScopedDeadline deadline(base::DeadlineClock::now() +
                                        std::chrono::milliseconds(300));
    queryErr = stmt.Query().err;
  }
  EXPECT_EQ(queryErr.message(),
            "sql: the database server did not answer in time (timeout expired)");
  auto [again, againErr] = db.Prepare("select 1");
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again.Query().err, queryErr);
}

}  // namespace
}  // namespace postgres

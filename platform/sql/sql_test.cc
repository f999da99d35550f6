// The layer over a scripted driver: when connections are opened and closed,
// how rows are scanned and which errors come back.
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/driver.h"

namespace sql {
namespace {

using Value = std::optional<std::string>;

// What the scripted driver does, and what it saw.
struct Script {
  base::Error openError;                 // returned by the next Open, then cleared
  std::vector<std::string> columns;      // of every result
  std::vector<std::vector<Value>> rows;  // of every result
  base::Error queryError;                // returned by every Query when set
  int opens = 0;
  std::vector<std::string> events;  // "open", "prepare <q>", "query <q> <args>", "close"...
};

class FakeRows final : public driver::Rows {
 public:
  explicit FakeRows(const Script& script) : columns_(script.columns), rows_(script.rows) {}
  int Columns() const override { return static_cast<int>(columns_.size()); }
  std::string_view ColumnName(int i) const override { return columns_[i]; }
  bool Next() override { return ++row_ < static_cast<int>(rows_.size()); }
  std::optional<std::string_view> Value(int i) const override {
    const auto& v = rows_[row_][i];
    if (!v) return std::nullopt;
    return std::string_view(*v);
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<sql::Value>> rows_;
  int row_ = -1;
};

class FakeStmt final : public driver::Stmt {
 public:
  FakeStmt(Script& script, std::string query) : script_(script), query_(std::move(query)) {}
  ~FakeStmt() override { script_.events.push_back("close stmt " + query_); }
  base::Result<std::unique_ptr<driver::Rows>> Query(
      std::span<const std::string_view> args) override {
    std::string event = "query " + query_;
    for (auto a : args) event += " [" + std::string(a) + "]";
    script_.events.push_back(event);
    if (script_.queryError) return {nullptr, script_.queryError};
    return {std::make_unique<FakeRows>(script_), {}};
  }

 private:
  Script& script_;
  std::string query_;
};

class FakeConn final : public driver::Conn {
 public:
  explicit FakeConn(Script& script) : script_(script) {}
  ~FakeConn() override { script_.events.push_back("destroy conn"); }
  base::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    script_.events.push_back("prepare " + std::string(query));
    return {std::make_unique<FakeStmt>(script_, std::string(query)), {}};
  }
  base::Error Close() override {
    script_.events.push_back("close conn");
    return {};
  }

 private:
  Script& script_;
};

// The driver is registered once for the whole program, so each test sets
// its script here (SetUp starts it afresh).
Script script;

class FakeDriver final : public driver::Driver {
 public:
  base::Result<std::unique_ptr<driver::Conn>> Open(const std::string& connString) const override {
    script.events.push_back("open " + connString);
    if (script.openError) {
      base::Error err = script.openError;
      script.openError = base::Error();
      return {nullptr, err};
    }
    ++script.opens;
    return {std::make_unique<FakeConn>(script), {}};
  }
};

const bool registered = Register("fake", std::make_unique<FakeDriver>());

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registered);
    script = Script();
  }

  DB OpenFake() {
    auto [db, err] = Open("fake", "dsn");
    EXPECT_FALSE(err) << err.message();
    return std::move(db);
  }

  void Result(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
    script.columns = std::move(columns);
    script.rows = std::move(rows);
  }
};

TEST(OpenTest, NamesAnUnknownDriver) {
  auto [db, err] = Open("nope", "host=127.0.0.1");
  EXPECT_EQ(err.message(), "sql: unknown driver \"nope\" (is it linked into this program?)");
  auto [stmt, prepareErr] = db.Prepare("select 1");
  EXPECT_EQ(prepareErr.message(), "sql: database is closed");
}

TEST(OpenTest, ASecondDriverOfTheSameNameIsRefused) {
  EXPECT_FALSE(Register("fake", std::make_unique<FakeDriver>()));
}

TEST_F(SqlTest, TheConnectionOpensAtTheFirstPrepareAndServesTheNext) {
  DB db = OpenFake();
  EXPECT_EQ(script.opens, 0);
  {
    auto [a, errA] = db.Prepare("a");
    ASSERT_FALSE(errA);
    auto [b, errB] = db.Prepare("b");
    ASSERT_FALSE(errB);
  }
  EXPECT_EQ(script.opens, 1);
  EXPECT_FALSE(db.Close());
  const std::vector<std::string> want = {"open dsn",     "prepare a",    "prepare b",
                                         "close stmt b", "close stmt a", "close conn",
                                         "destroy conn"};
  EXPECT_EQ(script.events, want);
}

TEST_F(SqlTest, AFailedConnectionIsTriedAgainByTheNextPrepare) {
  DB db = OpenFake();
  script.openError = base::Error("could not connect");
  auto [a, errA] = db.Prepare("a");
  EXPECT_EQ(errA.message(), "could not connect");
  auto [b, errB] = db.Prepare("b");
  EXPECT_FALSE(errB) << errB.message();
  EXPECT_EQ(script.opens, 1);
}

TEST_F(SqlTest, CloseEndsTheConnectionEvenWithAStatementStillOpen) {
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("a");
  ASSERT_FALSE(err);
  EXPECT_FALSE(db.Close());
  EXPECT_FALSE(db.Close());
  auto [again, againErr] = db.Prepare("b");
  EXPECT_EQ(againErr.message(), "sql: database is closed");
  EXPECT_EQ(std::count(script.events.begin(), script.events.end(), "close conn"), 1);
  stmt.Close();
  auto [rows, queryErr] = stmt.Query();
  EXPECT_EQ(queryErr.message(), "sql: statement is closed");
}

TEST_F(SqlTest, TheDestructorClosesWhatIsOpen) {
  {
    DB db = OpenFake();
    auto [stmt, err] = db.Prepare("a");
    ASSERT_FALSE(err);
    auto [rows, queryErr] = stmt.Query();
    ASSERT_FALSE(queryErr);
  }
  const std::vector<std::string> want = {"open dsn",     "prepare a",  "query a",
                                         "close stmt a", "close conn", "destroy conn"};
  EXPECT_EQ(script.events, want);
}

// A statement shares its connection: the handle's end closes the connection
// but leaves it in memory until the statement goes, statement first.
TEST_F(SqlTest, AStatementMayOutliveItsHandle) {
  Stmt stmt;
  {
    DB db = OpenFake();
    auto [prepared, err] = db.Prepare("a");
    ASSERT_FALSE(err);
    stmt = std::move(prepared);
  }
  const std::vector<std::string> closed = {"open dsn", "prepare a", "close conn"};
  EXPECT_EQ(script.events, closed);
  auto [rows, queryErr] = stmt.Query();
  EXPECT_FALSE(queryErr);  // the scripted connection still answers after Close
  stmt.Close();
  const std::vector<std::string> want = {"open dsn", "prepare a",    "close conn",
                                         "query a",  "close stmt a", "destroy conn"};
  EXPECT_EQ(script.events, want);
}

TEST_F(SqlTest, ParametersAreSentAsText) {
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("q");
  ASSERT_FALSE(err);
  const std::string owned = "owned";
  auto [rows, queryErr] =
      stmt.Query(std::int64_t{42}, std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::uint64_t>::max(), -7, "literal", owned,
                 std::string_view("view"), base::Date{2021, 3, 9}, std::string("a b'c\\"));
  ASSERT_FALSE(queryErr);
  EXPECT_EQ(script.events.back(),
            "query q [42] [-9223372036854775808] [18446744073709551615] [-7] [literal] [owned] "
            "[view] [2021-03-09] [a b'c\\]");
}

TEST_F(SqlTest, ScanReadsEachKindOfColumn) {
  Result({"id", "title", "created_at", "content"},
         {{"7", "Naslov", "2021-03-09 14:05:07.5+01", "<p>a</p>"},
          {"-9223372036854775808", "", "2021-03-09 14:05:07-03:30", ""}});
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("q");
  ASSERT_FALSE(err);
  auto [rows, queryErr] = stmt.Query();
  ASSERT_FALSE(queryErr);
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"id", "title", "created_at", "content"}));
  std::int64_t id = 0;
  std::string title;
  base::Time createdAt;
  base::HTML content;
  ASSERT_TRUE(rows.Next());
  ASSERT_FALSE(rows.Scan(id, title, createdAt, content));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(title, "Naslov");
  EXPECT_EQ(createdAt, base::Time::FromCivil({{2021, 3, 9}, 14, 5, 7, 500000000}, 3600));
  EXPECT_EQ(content.text, "<p>a</p>");
  ASSERT_TRUE(rows.Next());
  ASSERT_FALSE(rows.Scan(id, title, createdAt, content));
  EXPECT_EQ(id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(title, "");
  EXPECT_EQ(createdAt.utc_offset(), -(3 * 3600 + 30 * 60));
  EXPECT_EQ(content.text, "");
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Next());
}

TEST_F(SqlTest, RemainingIsUnknownUnlessTheDriverTellsAndNoneOnceClosed) {
  Result({"id"}, {{"1"}, {"2"}});
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("q");
  ASSERT_FALSE(err);
  auto [rows, queryErr] = stmt.Query();
  ASSERT_FALSE(queryErr);
  EXPECT_EQ(rows.Remaining(), -1);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Remaining(), -1);
  rows.Close();
  EXPECT_EQ(rows.Remaining(), 0);
  EXPECT_EQ(Rows().Remaining(), 0);
}

TEST_F(SqlTest, ScanErrorsNameTheColumnAndKeepTheColumnsBefore) {
  struct Case {
    Value id, title, createdAt, content;
    std::string want;
  };
  const std::string col0 = "sql: Scan error on column index 0, name \"id\": ";
  const std::string col1 = "sql: Scan error on column index 1, name \"title\": ";
  const std::string col2 = "sql: Scan error on column index 2, name \"created_at\": ";
  const std::string col3 = "sql: Scan error on column index 3, name \"content\": ";
  const std::string t = "2021-03-09 14:05:07+01";
  const Case cases[] = {
      {std::nullopt, "x", t, "c", col0 + "converting NULL to int64 is unsupported"},
      {"1", std::nullopt, t, "c", col1 + "converting NULL to string is unsupported"},
      {"1", "x", std::nullopt, "c", col2 + "converting NULL to time is unsupported"},
      {"1", "x", t, std::nullopt, col3 + "converting NULL to string is unsupported"},
      {"9223372036854775808", "x", t, "c",
       col0 + "converting \"9223372036854775808\" to int64: value out of range"},
      {"1.5", "x", t, "c", col0 + "converting \"1.5\" to int64: invalid syntax"},
      {"1", "x", "infinity", "c",
       col2 + "converting \"infinity\" to time: infinity is not a point in time"},
      {"1", "x", "2021-03-09 14:05:07+01 BC", "c",
       col2 + "converting \"2021-03-09 14:05:07+01 BC\" to time: dates before the Common Era are "
              "unsupported"},
      {"1", "x", "09.03.2021 14:05:07 CET", "c",
       col2 + "converting \"09.03.2021 14:05:07 CET\" to time: invalid syntax"},
      {"1", "x", std::string("\"\\\n\x01", 4), "c",
       col2 + "converting \"\\\"\\\\\\x0a\\x01\" to time: invalid syntax"},
      {"1", "x", std::string(100, '9'), "c",
       col2 + "converting \"" + std::string(64, '9') + "...\" to time: invalid syntax"},
  };
  for (const auto& c : cases) {
    Result({"id", "title", "created_at", "content"}, {{c.id, c.title, c.createdAt, c.content}});
    DB db = OpenFake();
    auto [stmt, err] = db.Prepare("q");
    ASSERT_FALSE(err);
    auto [rows, queryErr] = stmt.Query();
    ASSERT_FALSE(queryErr);
    ASSERT_TRUE(rows.Next());
    std::int64_t id = -1;
    std::string title = "unset";
    base::Time createdAt;
    std::string content = "unset";
    EXPECT_EQ(rows.Scan(id, title, createdAt, content).message(), c.want);
    if (c.want.starts_with(col1)) {
      EXPECT_EQ(id, 1);
    }
    if (c.want.starts_with(col2)) {
      EXPECT_EQ(title, "x");
    }
    if (c.want.starts_with(col3)) {
      EXPECT_EQ(createdAt, base::Time::FromCivil({{2021, 3, 9}, 14, 5, 7, 0}, 3600));
    }
  }
}

TEST_F(SqlTest, ScanIsRefusedOutsideARowAndWithTheWrongColumnCount) {
  Result({"a", "b"}, {{"1", "2"}});
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("q");
  ASSERT_FALSE(err);
  auto [rows, queryErr] = stmt.Query();
  ASSERT_FALSE(queryErr);
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  EXPECT_EQ(rows.Scan(a, b).message(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(a).message(), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_EQ(rows.Scan(a, b, c).message(), "sql: expected 2 destination arguments in Scan, not 3");
  EXPECT_FALSE(rows.Close());
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan(a, b).message(), "sql: Rows are closed");
}

TEST_F(SqlTest, QueryRowScansTheFirstRowOrSaysThereIsNone) {
  DB db = OpenFake();
  auto [stmt, err] = db.Prepare("q");
  ASSERT_FALSE(err);
  std::int64_t n = 0;

  Result({"n"}, {{"1"}, {"2"}});
  EXPECT_FALSE(stmt.QueryRow().Scan(n));
  EXPECT_EQ(n, 1);

  Result({"n"}, {});
  EXPECT_EQ(stmt.QueryRow().Scan(n), ErrNoRows());
  EXPECT_EQ(ErrNoRows().message(), "sql: no rows in result set");
  EXPECT_TRUE(base::IsNotFound(ErrNoRows()));

  Result({"n"}, {{std::nullopt}});
  EXPECT_EQ(stmt.QueryRow().Scan(n).message(),
            "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is "
            "unsupported");

  script.queryError = base::Error("ERROR:  boom");
  EXPECT_EQ(stmt.QueryRow().Scan(n).message(), "ERROR:  boom");
}

TEST_F(SqlTest, ExecPassesTheQueryErrorOn) {
  DB db = OpenFake();
  EXPECT_FALSE(db.Exec("truncate t"));
  script.queryError = base::Error("ERROR:  permission denied");
  EXPECT_EQ(db.Exec("insert into t values ($1)", 5).message(), "ERROR:  permission denied");
  EXPECT_EQ(script.events.back(), "close stmt insert into t values ($1)");
}

TEST_F(SqlTest, AMovedHandleKeepsItsConnection) {
  DB db = OpenFake();
  {
    auto [stmt, err] = db.Prepare("a");
    ASSERT_FALSE(err);
  }
  DB moved = std::move(db);
  auto [stmt, err] = moved.Prepare("b");
  EXPECT_FALSE(err);
  EXPECT_EQ(script.opens, 1);
  DB other = OpenFake();
  other = std::move(moved);  // closes other's (unopened) handle, takes the open one
  EXPECT_FALSE(other.Prepare("c").err);
  EXPECT_EQ(script.opens, 1);
}

}  // namespace
}  // namespace sql

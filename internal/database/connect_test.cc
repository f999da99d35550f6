/*
 * Parses the connection string back with libpq's own parser, which needs no server, and compares
 * the options it yields. Then logs in through Connect and asks the server who is connected and
 * with which settings. The login tests share a fixture that skips them when no cluster is
 * available, and they rely on DB_PASSWORD being set before the process starts, because the
 * password is read before main.
 */
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/database/database.h"
#include "platform/testing/cluster.h"

namespace database {
namespace {

using testkit::NoCluster;
using testkit::ScopedEnv;

// The options libpq reads from a connection string, by name.
std::map<std::string, std::string> ParsedOptions(const std::string& conninfo, std::string& error) {
  char* message = nullptr;
  // PQconninfoParse returns null for a string it cannot parse. The array and the message are freed
  // by different calls.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(conninfo.c_str(), &message), &PQconninfoFree);
  if (message != nullptr) {
    error = message;
    PQfreemem(message);
  }
  std::map<std::string, std::string> set;
  if (options == nullptr) return set;
  // The array ends at an entry with a null keyword. Options the string did not set have a null val
  // and stay out of the map.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) set[o->keyword] = o->val;
  }
  return set;
}

TEST(PsqlInfoTest, EscapesThePasswordSoItCannotAddOrChangeOptions) {
  const std::string passwords[] = {
      "",
      "simple",
      "with blanks  inside ",
      "it's",
      "''",
      "back\\slash",
      "trailing\\",
      "\\'",
      "' host=elsewhere port=1 dbname=postgres '",
      "\\' sslmode=require user=postgres",
      "test pass 'quoted' \\ back",
      "čćž = šđ",
  };
  for (const auto& password : passwords) {
    std::string error;
    const auto options = ParsedOptions(PsqlInfo(password), error);
    EXPECT_EQ(error, "") << password;
    // Comparing the whole map, not the password alone, catches text that breaks out of its quotes:
    // "' host=elsewhere port=1 ..." left unescaped would change host and port.
    const std::map<std::string, std::string> want = {
        {"host", "localhost"},  {"port", "5432"},          {"user", "dalmorin"},
        {"password", password}, {"dbname", "dalmorinweb"}, {"sslmode", "disable"},
    };
    EXPECT_EQ(options, want) << password;
  }
}

TEST(PsqlInfoTest, KeepsTheFormatsOrder) {
  EXPECT_EQ(PsqlInfo("a b'c\\d"),
            "host=localhost port=5432 user=dalmorin password='a b\\'c\\\\d' dbname=dalmorinweb "
            "sslmode=disable");
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NoCluster()) GTEST_SKIP() << *why;
  }

  // The one text value `query` returns on `store`.
  static std::string Text(sql::DB& store, std::string_view query) {
    auto [stmt, err] = store.Prepare(query);
    // Errors come back as text, so a failed query shows its message in the EXPECT_EQ output.
    if (err) return "error: " + err.message();
    std::string text;
    if (auto scanErr = stmt.QueryRow().Scan(text)) return "error: " + scanErr.message();
    return text;
  }
};

TEST_F(ConnectTest, APasswordWithBlanksQuotesAndBackslashesLogsIn) {
  const char* password = std::getenv("DB_PASSWORD");
  ASSERT_NE(password, nullptr);
  const std::string p = password;
  // A password without a quote or a backslash would log in even if PsqlInfo escaped nothing.
  ASSERT_TRUE(p.find(' ') != p.npos && p.find('\'') != p.npos && p.find('\\') != p.npos)
      << "the test cluster's DB_PASSWORD should hold a blank, a quote and a backslash";
  auto [store, err] = Connect();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Text(store, "select current_user || '@' || current_database()"),
            "dalmorin@dalmorinweb");
}

TEST_F(ConnectTest, ThePasswordIsTheOneOfTheProcessStart) {
  // Connect uses the copy kept since startup, so this value does not reach the connection string.
  ScopedEnv changed("DB_PASSWORD", "changed later");
  auto [store, err] = Connect();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Text(store, "select current_user"), "dalmorin");
}

// Options the string leaves out come from libpq's environment variables; the
// six it sets cannot be changed that way.
TEST_F(ConnectTest, TheClientsEnvironmentAddsOnlyWhatTheStringLeavesOut) {
  ScopedEnv appName("PGAPPNAME", "news site test");
  ScopedEnv zone("PGTZ", "Asia/Kathmandu");
  ScopedEnv options("PGOPTIONS", "-c work_mem=7MB");
  // From here on each variable rivals an option the string sets, and libpq lets the string win.
  ScopedEnv host("PGHOST", "/nonexistent");
  ScopedEnv port("PGPORT", "1");
  ScopedEnv user("PGUSER", "postgres");
  ScopedEnv dbname("PGDATABASE", "postgres");
  ScopedEnv sslmode("PGSSLMODE", "require");
  ScopedEnv password("PGPASSWORD", "not this one");
  auto [store, err] = Connect();
  ASSERT_FALSE(err) << err.message();
  struct Case {
    const char* query;
    const char* want;
  };
  // The first three rows expect the environment's values, the last three the string's. The '?'
  // appears when pg_stat_ssl gives no value for this backend.
  const Case cases[] = {
      {"select current_setting('application_name')", "news site test"},
      {"select current_setting('TimeZone')", "Asia/Kathmandu"},
      {"select current_setting('work_mem')", "7MB"},
      {"select current_user || '@' || current_database()", "dalmorin@dalmorinweb"},
      {"select inet_server_port()::text", "5432"},
      {"select coalesce((select ssl::text from pg_stat_ssl where pid = pg_backend_pid()), '?')",
       "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(store, c.query), c.want) << c.query;
}

}  // namespace
}  // namespace database

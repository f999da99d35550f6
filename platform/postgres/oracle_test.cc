// The "postgres" driver against libpq, the reference client: each case runs
// the same connection string, environment and statements through both
// against the test cluster, and the outcomes must agree: rows, column
// names, session settings, and the text of every error.
//
// The cluster gets a few extra roles, one per way of logging in (MD5,
// cleartext, trust, a pg_hba reject, a SCRAM password with quotes,
// backslashes, blanks and non-ASCII letters, and one whose way changes
// between logins), through its superuser.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/fd.h"
#include "platform/sql/driver.h"
#include "platform/testing/cluster.h"

namespace postgres {
namespace {

using namespace sql;

using testkit::NoCluster;
using testkit::ScopedEnv;

constexpr const char* kBase = "host=localhost port=5432 dbname=dalmorinweb sslmode=disable";
const std::string kUtfPassword = "\xc4\x8d\xc4\x87\xc5\xbe 'q' \\ x \xd0\xb6";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What one statement gave: its columns and rows, or its error.
struct Outcome {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What a whole case gave: the connection's error, or each statement's outcome.
struct Exchange {
  std::string connectError;
  std::vector<Outcome> statements;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

std::ostream& operator<<(std::ostream& out, const Exchange& r) {
  if (!r.connectError.empty()) return out << "connect error: " << r.connectError;
  for (const Outcome& o : r.statements) {
    out << "\n  [";
    for (const auto& c : o.columns) out << c << ",";
    out << "] ";
    for (const auto& row : o.rows) {
      out << "(";
      for (const auto& v : row) out << (v ? *v : "NULL") << ",";
      out << ")";
    }
    if (!o.error.empty()) out << " error: " << o.error;
  }
  return out;
}

Exchange ThroughLibpq(const std::string& conninfo, const std::vector<std::string>& statements) {
  Exchange run;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    run.connectError = Trimmed(PQerrorMessage(conn.get()));
    return run;
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  for (const std::string& sql : statements) {
    Outcome o;
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0), &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      for (int c = 0; c < PQnfields(res.get()); ++c) o.columns.emplace_back(PQfname(res.get(), c));
      for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = o.rows.emplace_back();
        for (int c = 0; c < PQnfields(res.get()); ++c) {
          if (PQgetisnull(res.get(), r, c)) {
            row.emplace_back();
          } else {
            row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                         static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
          }
        }
      }
    } else {
      char* text = PQresultVerboseErrorMessage(res.get(), PQERRORS_TERSE, PQSHOW_CONTEXT_NEVER);
      o.error = Trimmed(text);
      PQfreemem(text);
    }
    run.statements.push_back(std::move(o));
  }
  return run;
}

Exchange ThroughDriver(const std::string& conninfo, const std::vector<std::string>& statements) {
  Exchange run;
  auto [conn, err] = LookupDriver("postgres")->Open(conninfo);
  if (err) {
    run.connectError = err.message();
    return run;
  }
  for (const std::string& sql : statements) {
    Outcome o;
    auto [stmt, prepareErr] = conn->Prepare(sql);
    if (prepareErr) {
      o.error = prepareErr.message();
    } else if (auto [rows, queryErr] = stmt->Query({}); queryErr) {
      o.error = queryErr.message();
    } else {
      for (int c = 0; c < rows->Columns(); ++c) o.columns.emplace_back(rows->ColumnName(c));
      while (rows->Next()) {
        auto& row = o.rows.emplace_back();
        for (int c = 0; c < rows->Columns(); ++c) {
          const auto v = rows->Value(c);
          row.emplace_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
        }
      }
    }
    run.statements.push_back(std::move(o));
  }
  return run;
}

// The test cluster's pg_hba.conf.
std::string HbaFile() {
  return std::string(std::getenv("WEB_TEST_PG_CLUSTER")) + "/data/pg_hba.conf";
}

// Holds the cluster's pg_hba.conf for one edit: test processes run at
// once, and each edit reads the file, changes it and puts it back whole.
class HbaEdit {
 public:
  HbaEdit() : lock_(::open((HbaFile() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (lock_) ::flock(lock_.get(), LOCK_EX);
    std::stringstream in;
    in << std::ifstream(HbaFile()).rdbuf();
    text = in.str();
  }
  HbaEdit(const HbaEdit&) = delete;
  HbaEdit& operator=(const HbaEdit&) = delete;

  // Puts `text` in place of the file at once, so that the server never reads half of it.
  void Save() const {
    const std::string fresh = HbaFile() + ".new";
    std::ofstream(fresh) << text;
    // The server reads it as its own user.
    std::filesystem::permissions(
        fresh, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::filesystem::rename(fresh, HbaFile());
  }

  std::string text;

 private:
  base::Fd lock_;  // closing it releases the lock
};

// A libpq connection as the cluster's superuser.
std::unique_ptr<PGconn, decltype(&PQfinish)> Superuser() {
  std::ifstream in(std::string(std::getenv("WEB_TEST_PG_CLUSTER")) + "/superuser-password");
  std::string su;
  std::getline(in, su);
  const std::string conninfo =
      "host=127.0.0.1 port=5432 user=postgres dbname=postgres "
      "sslmode=disable password='" +
      su + "'";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// True when `sql` ran as the superuser.
bool RunAsSuperuser(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(res.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// True when libpq logs in as `user` without a password: the server trusts it.
bool Trusted(const std::string& user) {
  const std::string conninfo =
      "host=127.0.0.1 port=5432 dbname=dalmorinweb sslmode=disable password='' user=" + user;
  std::unique_ptr<PGconn, decltype(&PQfinish)> probe(PQconnectdb(conninfo.c_str()), &PQfinish);
  return PQstatus(probe.get()) == CONNECTION_OK;
}

class OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NoCluster()) return;
    // Roles for each way of logging in, and pg_hba lines for them ahead of the rest.
    if (HbaEdit hba; hba.text.find("ora_md5") == std::string::npos) {
      hba.text =
          "host all ora_switch 127.0.0.1/32 scram-sha-256\n"
          "host all ora_md5 127.0.0.1/32 md5\n"
          "host all ora_plain 127.0.0.1/32 password\n"
          "host all ora_trust 127.0.0.1/32 trust\n"
          "host all ora_rejected 127.0.0.1/32 reject\n"
          "host all ora_limited 127.0.0.1/32 trust\n" +
          hba.text;
      hba.Save();
    }
    const auto conn = Superuser();
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    std::string quoted;
    for (char c : kUtfPassword) {
      if (c == '\'') quoted.push_back('\'');
      quoted.push_back(c);
    }
    const std::string setup[] = {
        "drop role if exists ora_md5",
        "drop role if exists ora_plain",
        "drop role if exists ora_trust",
        "drop role if exists ora_rejected",
        "drop role if exists ora_utf",
        "drop role if exists ora_limited",
        "drop role if exists ora_switch",
        "create role ora_limited login connection limit 1",
        "set password_encryption = 'md5'",
        "create role ora_md5 login password 'md5 pass'",
        "reset password_encryption",
        "create role ora_plain login password 'plain pass'",
        "create role ora_trust login",
        "create role ora_rejected login password 'x'",
        "create role ora_utf login password '" + quoted + "'",
        "create role ora_switch login password 'switch pass'",
        "grant connect on database dalmorinweb to public",
        "select pg_reload_conf()",
    };
    for (const std::string& sql : setup) {
      ASSERT_TRUE(RunAsSuperuser(conn.get(), sql)) << sql << ": " << PQerrorMessage(conn.get());
    }
    // pg_reload_conf only signals; the new rules apply once the postmaster has read them.
    for (int i = 0; i < 100 && !Trusted("ora_trust"); ++i) usleep(20000);
  }

  void SetUp() override {
    if (auto why = NoCluster()) GTEST_SKIP() << *why;
  }

  // The roles log in every way; the cases set require_auth themselves.
  ScopedEnv noRequirement_{"PGREQUIREAUTH", std::nullopt};
};

struct Case {
  const char* name;
  std::string conninfo;
  std::map<std::string, std::string> env;  // set for the case; DB_PASSWORD's value by default
  std::vector<std::string> statements;
  // What libpq 16 gives, for a case that a libpq before 16 cannot run
  // (require_auth): compared with when the libpq at hand is older.
  std::optional<Exchange> libpq16 = std::nullopt;
};

// The outcome of a case that fails to connect with `error`.
Exchange Refused(const std::string& error) { return Exchange{error, {}}; }

// The outcome of "select current_user" as `user`.
Exchange LoggedInAs(const std::string& user) {
  return Exchange{"", {Outcome{{"current_user"}, {{user}}, ""}}};
}

// The require_auth cases, with libpq 16's answers taken from its own tests
// of the option (src/test/authentication/t/001_password.pl) and its
// fe-auth.c and fe-connect.c, since Debian 12 ships libpq 15.
std::vector<Case> RequireAuthCases() {
  const std::string at = "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: ";
  auto failed = [&](const std::string& setting, const std::string& why) {
    return Refused(at + "authentication method requirement \"" + setting + "\" failed: " + why);
  };
  const std::string sasl = "server requested SASL authentication";
  const std::string clear = "server requested a cleartext password";
  const std::string md5 = "server requested a hashed password";
  const std::string incomplete = "server did not complete authentication";
  const std::string base = std::string(kBase) + " user=";
  const std::map<std::string, std::string> plainPassword = {{"PGPASSWORD", "plain pass"}};
  const std::map<std::string, std::string> md5Password = {{"PGPASSWORD", "md5 pass"}};
  const std::map<std::string, std::string> noPassword = {{"PGPASSWORD", ""}};
  const std::vector<std::string> who = {"select current_user"};
  return {
      {"scram required, scram used",
       base + "dalmorin require_auth=scram-sha-256",
       {},
       who,
       LoggedInAs("dalmorin")},
      {"some authentication required, scram used",
       base + "dalmorin require_auth=!none",
       {},
       who,
       LoggedInAs("dalmorin")},
      {"password required, scram asked",
       base + "dalmorin require_auth=password",
       {},
       who,
       failed("password", sasl)},
      {"none required, scram asked",
       base + "dalmorin require_auth=none",
       {},
       who,
       failed("none", sasl)},
      {"scram forbidden, scram asked",
       base + "dalmorin require_auth=!scram-sha-256",
       {},
       who,
       failed("!scram-sha-256", sasl)},
      {"scram required, cleartext asked", base + "ora_plain require_auth=scram-sha-256",
       plainPassword, who, failed("scram-sha-256", clear)},
      {"password required, cleartext used", base + "ora_plain require_auth=password", plainPassword,
       who, LoggedInAs("ora_plain")},
      {"cleartext forbidden, cleartext asked", base + "ora_plain require_auth=!password,!md5",
       plainPassword, who, failed("!password,!md5", clear)},
      {"scram required from the environment, cleartext asked",
       base + "ora_plain",
       {{"PGPASSWORD", "plain pass"}, {"PGREQUIREAUTH", "scram-sha-256"}},
       who,
       failed("scram-sha-256", clear)},
      {"the string's require_auth over the environment's",
       base + "ora_plain require_auth=password",
       {{"PGPASSWORD", "plain pass"}, {"PGREQUIREAUTH", "scram-sha-256"}},
       who,
       LoggedInAs("ora_plain")},
      {"scram required, md5 asked", base + "ora_md5 require_auth=scram-sha-256", md5Password, who,
       failed("scram-sha-256", md5)},
      {"md5 or scram required, md5 used", base + "ora_md5 require_auth=md5,scram-sha-256",
       md5Password, who, LoggedInAs("ora_md5")},
      {"scram required, trusted", base + "ora_trust require_auth=scram-sha-256", noPassword, who,
       failed("scram-sha-256", incomplete)},
      {"some authentication required, trusted", base + "ora_trust require_auth=!none", noPassword,
       who, failed("!none", incomplete)},
      {"none required, trusted", base + "ora_trust require_auth=none", noPassword, who,
       LoggedInAs("ora_trust")},
      {"cleartext forbidden, trusted", base + "ora_trust require_auth=!password", noPassword, who,
       LoggedInAs("ora_trust")},
      {"require_auth mixing ! and plain methods",
       base + "dalmorin require_auth=scram-sha-256,!md5",
       {},
       who,
       Refused("negative require_auth method \"!md5\" cannot be mixed with non-negative methods")},
      {"require_auth naming a method twice",
       base + "dalmorin require_auth=password,md5,password",
       {},
       who,
       Refused("require_auth method \"password\" is specified more than once")},
      {"require_auth naming no method",
       base + "dalmorin require_auth=none,abcdefg",
       {},
       who,
       Refused("invalid require_auth value: \"abcdefg\"")},
  };
}

const std::vector<std::string> kSettings = {"show TimeZone",         "show DateStyle",
                                            "show application_name", "show client_encoding",
                                            "show work_mem",         "show search_path"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(OracleTest, BothClientsAgreeOnEveryCase) {
  const std::string user = std::string(kBase) + " user=dalmorin";
  const std::string password = std::getenv("DB_PASSWORD");
  const auto dir = std::filesystem::temp_directory_path() / ("oracle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string privateFile = (dir / "private").string();
  const std::string openFile = (dir / "open").string();
  std::ofstream(privateFile) << "localhost:5432:*:ora_md5:md5 pass\n"
                             << "*:*:*:ora_plain:wrong from file\n";
  std::ofstream(openFile) << "localhost:5432:*:ora_md5:md5 pass\n";
  ::chmod(privateFile.c_str(), 0600);
  ::chmod(openFile.c_str(), 0644);

  std::vector<Case> cases = {
      {"rows and types",
       user,
       {},
       {"select 1 as a, 'x' as b, null::text as c", "select generate_series(1, 3) as n",
        "select '\xc4\x8d\xc4\x87\xc5\xbe'::text as word, E'two\\nlines' as lines",
        "select '2021-03-09 14:05:07.25+00'::timestamptz as t, '2021-03-09'::date as d",
        "select 12345678901234::bigint, 1.5::numeric, true, ''::text", "", "set work_mem = '5MB'",
        "show work_mem"}},
      {"server errors",
       user,
       {},
       {"select * from no_such_table", "select 1/0", "selec 1", "select 'x'::bigint",
        "select 'still fine'"}},
      {"session settings by default", user, {}, kSettings},
      {"session settings from the environment",
       user,
       {{"PGTZ", "Asia/Kathmandu"},
        {"PGAPPNAME", "oracle app"},
        {"PGOPTIONS", "-c work_mem=7MB -c search_path=a\\ b"},
        {"PGCONNECT_TIMEOUT", "5"},
        {"PGDATESTYLE", "ISO, DMY"},
        {"PGCLIENTENCODING", "UTF8"}},
       With(kSettings, {"select '2021-03-09 08:20:07+00'::timestamptz"})},
      {"options in the string",
       user + " application_name='from string' options='-c work_mem=9MB'",
       {{"PGAPPNAME", "from env"}},
       kSettings},
      {"hostaddr", user + " hostaddr=127.0.0.1", {}, {"select 1"}},
      {"wrong password", user, {{"PGPASSWORD", "not 'the' \\ password"}}, {}},
      {"unknown database", std::string(kBase) + " user=dalmorin dbname=nosuchdb", {}, {}},
      {"unknown role", std::string(kBase) + " user=nosuchrole", {}, {}},
      {"refused port", user + " port=1", {}, {}},
      {"pg_hba reject", std::string(kBase) + " user=ora_rejected", {{"PGPASSWORD", "x"}}, {}},
      {"md5",
       std::string(kBase) + " user=ora_md5",
       {{"PGPASSWORD", "md5 pass"}},
       {"select current_user"}},
      {"md5 wrong", std::string(kBase) + " user=ora_md5", {{"PGPASSWORD", "md5 pas"}}, {}},
      {"cleartext",
       std::string(kBase) + " user=ora_plain",
       {{"PGPASSWORD", "plain pass"}},
       {"select current_user"}},
      {"trust",
       std::string(kBase) + " user=ora_trust",
       {{"PGPASSWORD", ""}},
       {"select current_user"}},
      {"non-ASCII password",
       std::string(kBase) + " user=ora_utf",
       {{"PGPASSWORD", kUtfPassword}},
       {"select current_user"}},
      {"quoted password in the string",
       std::string(kBase) +
           " user=ora_utf password='\xc4\x8d\xc4\x87\xc5\xbe \\'q\\' \\\\ x \xd0\xb6'",
       {{"PGPASSWORD", "wrong"}},
       {"select current_user"}},
      {"password file",
       std::string(kBase) + " user=ora_md5",
       {{"PGPASSWORD", ""}, {"PGPASSFILE", privateFile}},
       {"select current_user"}},
      {"password file, wrong password",
       std::string(kBase) + " user=ora_plain",
       {{"PGPASSWORD", ""}, {"PGPASSFILE", privateFile}},
       {}},
      {"password file others may read",
       std::string(kBase) + " user=ora_md5",
       {{"PGPASSWORD", ""}, {"PGPASSFILE", openFile}},
       {}},
      {"no password at all",
       std::string(kBase) + " user=ora_md5",
       {{"PGPASSWORD", ""}, {"PGPASSFILE", (dir / "missing").string()}},
       {}},
      {"unknown option", user + " bogus=1", {}, {}},
      {"unterminated quote", user + " password='open", {}, {}},
      {"bad port", user + " port=x1", {}, {}},
      {"unix socket",
       "host=" + std::string(std::getenv("WEB_TEST_PG_CLUSTER")) +
           "/socket port=5432 user=dalmorin dbname=dalmorinweb",
       {},
       {"select current_user"}},
      {"missing unix socket",
       "host=/nonexistent port=5432 user=dalmorin dbname=dalmorinweb",
       {},
       {}},
      {"unknown host", std::string(kBase) + " user=dalmorin host=nosuchhost.invalid", {}, {}},
  };
  for (Case& c : RequireAuthCases()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back(std::make_unique<ScopedEnv>("PGPASSWORD", password));
    for (const char* name :
         {"PGTZ", "PGAPPNAME", "PGOPTIONS", "PGCONNECT_TIMEOUT", "PGDATESTYLE", "PGCLIENTENCODING",
          "PGPASSFILE", "PGHOST", "PGPORT", "PGUSER", "PGREQUIREAUTH"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
    const bool oldLibpq = c.libpq16 && PQlibVersion() < 160000;
    const Exchange want = oldLibpq ? *c.libpq16 : ThroughLibpq(c.conninfo, c.statements);
    const Exchange got = ThroughDriver(c.conninfo, c.statements);
    EXPECT_EQ(got, want) << c.name << (oldLibpq ? "\nlibpq 16:" : "\nlibpq:") << want
                         << "\nours: " << got;
    EXPECT_EQ(want.statements.size(), want.connectError.empty() ? c.statements.size() : 0u)
        << c.name;
  }
  std::filesystem::remove_all(dir);
}

// Sets the way role ora_switch logs in to `method` and waits until the
// server uses it (told apart by whether it trusts the role).
void SwitchMethod(const std::string& method) {
  {
    HbaEdit hba;
    const std::string line = "host all ora_switch 127.0.0.1/32 ";
    const std::size_t at = hba.text.find(line);
    ASSERT_NE(at, std::string::npos);
    hba.text.replace(at, hba.text.find('\n', at) - at, line + method);
    hba.Save();
  }
  ASSERT_TRUE(RunAsSuperuser(Superuser().get(), "select pg_reload_conf()"));
  for (int i = 0; i < 250 && Trusted("ora_switch") != (method == "trust"); ++i) usleep(20000);
  ASSERT_EQ(Trusted("ora_switch"), method == "trust") << method;
}

// A server that proved SCRAM-SHA-256 is pinned to it for the life of the
// process: once pg_hba.conf lets the role in another way, the login is
// refused rather than made the weaker way, as an impostor would ask for; a
// server back on SCRAM is served at once. (libpq logs in every time.)
TEST_F(OracleTest, AServerPinnedToScramIsRefusedWhileItAsksForLess) {
  const std::string conninfo = std::string(kBase) + " user=ora_switch password='switch pass'";
  const driver::Driver* driver = LookupDriver("postgres");
  const std::string refused =
      "proved by SCRAM-SHA-256 that it knows the password at an earlier login, and now asks for ";
  struct Step {
    const char* method;
    std::string want;  // part of the error, or empty for a login
  };
  const Step steps[] = {
      {"scram-sha-256", ""},
      {"trust", refused + "no authentication: refused"},
      {"password", refused + "a cleartext password: refused"},
      {"scram-sha-256", ""},
  };
  for (const Step& step : steps) {
    SwitchMethod(step.method);
    for (int login = 0; login < 2; ++login) {
      auto [conn, err] = driver->Open(conninfo);
      if (step.want.empty()) {
        EXPECT_FALSE(err) << step.method << " " << login << ": " << err.message();
      } else {
        EXPECT_NE(err.message().find(step.want), std::string::npos)
            << step.method << " " << login << ": " << err.message();
      }
      EXPECT_EQ(ThroughLibpq(conninfo, {}).connectError, "") << step.method;
    }
  }
}

// A login refused for too many connections (SQLSTATE 53300) waits for one
// to leave while the thread's deadline allows, and fails at once without one.
TEST_F(OracleTest, TooManyConnectionsWaitsUntilTheDeadline) {
  const std::string conninfo = std::string(kBase) + " user=ora_limited";
  const driver::Driver* driver = LookupDriver("postgres");
  auto [held, err] = driver->Open(conninfo);
  ASSERT_FALSE(err) << err.message();
  auto [refused, refusedErr] = driver->Open(conninfo);
  EXPECT_TRUE(refusedErr.message().ends_with(
      "failed: FATAL:  too many connections for role \"ora_limited\""))
      << refusedErr.message();

  std::thread release([&held = held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  base::Result<std::unique_ptr<driver::Conn>> waited;
  {
    const base::ScopedDeadline deadline(base::DeadlineClock::now() + std::chrono::seconds(30));
    waited = driver->Open(conninfo);
  }
  release.join();
  EXPECT_FALSE(waited.err) << waited.err.message();
}

}  // namespace
}  // namespace postgres

// The "postgres" driver against a fake server on a loopback socket, for the
// faults a real server cannot be made to show: silence, garbage, absurd
// lengths, a connection cut mid-result, refused logins, dubious SCRAM.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/postgres/auth.h"
#include "platform/postgres/testing/fake_server.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace postgres {
namespace {

using namespace sql;

using namespace std::chrono_literals;

using namespace test;

// A driver that does nothing, for the registry.
class NoDriver final : public driver::Driver {
 public:
  base::Result<std::unique_ptr<driver::Conn>> Open(const std::string&) const override {
    return {nullptr, base::Error("no driver")};
  }
};

TEST(RegistrationTest, TheDriverIsThereAsPostgresAndNoOtherTakesTheName) {
  auto [db, err] = Open("postgres", "host=127.0.0.1 port=1 connect_timeout=5");
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(Register("postgres", std::make_unique<NoDriver>()));
}

// The postgres driver reports failures in libpq's words, without a closing line feed.
TEST(RegistrationTest, ARefusedConnectionShowsAtPrepareWithLibpqsText) {
  auto [db, err] = Open("postgres", "host=127.0.0.1 port=1 connect_timeout=5");
  ASSERT_FALSE(err) << err.message();
  auto [stmt, prepareErr] = db.Prepare("select 1");
  ASSERT_TRUE(prepareErr);
  const std::string& text = prepareErr.message();
  EXPECT_NE(text.find("connection to server at \"127.0.0.1\", port 1 failed"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(FaultTest, AServerThatNeverAnswersFailsBeforeTheDeadline) {
  FakeServer server([](Peer& p, int) { p.UntilClosed(); });
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + 300ms);
  const std::string err = QueryError(server);
  EXPECT_TRUE(Has(err, "connection to server at \"127.0.0.1\", port") &&
              Has(err, "failed: timeout expired"))
      << err;
}

TEST(FaultTest, TheConnectTimeoutBoundsALoginWithoutADeadline) {
  FakeServer server([](Peer& p, int) { p.UntilClosed(); });
  const std::string err = QueryError(server, "connect_timeout=1");
  EXPECT_TRUE(Has(err, "failed: timeout expired")) << err;
}

TEST(FaultTest, AServerThatStopsAnsweringMidSessionFailsTheQueryBeforeTheDeadline) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Welcome());
    p.UntilClosed();
  });
  auto [db, err] = Open("postgres", server.ConnString());
  ASSERT_FALSE(err);
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + 500ms);
  auto [stmt, prepareErr] = db.Prepare("select 1");
  ASSERT_FALSE(prepareErr) << prepareErr.message();
  auto [rows, queryErr] = stmt.Query();
  EXPECT_TRUE(Has(queryErr.message(), "did not answer in time")) << queryErr.message();
  EXPECT_TRUE(base::IsTimeout(queryErr));
  // The connection is not used again: its state is unknown.
  auto [rows2, queryErr2] = stmt.Query();
  EXPECT_EQ(queryErr2, queryErr);
}

// Far from the deadline the socket waits in the kernel, with a timeout set
// to end early; the error still comes at the deadline, not before it.
TEST(FaultTest, SilenceFarFromTheDeadlineFailsAtTheDeadline) {
  for (bool loggedIn : {false, true}) {
    FakeServer server([&](Peer& p, int) {
      if (loggedIn) {
        p.Startup();
        p.Send(Welcome());
      }
      p.UntilClosed();
    });
    const auto deadline = base::DeadlineClock::now() + 1500ms;
    const base::ScopedDeadline scoped(deadline);
    const std::string err = QueryError(server);
    EXPECT_TRUE(
        Has(err, loggedIn ? "did not answer in time (timeout expired)" : "failed: timeout expired"))
        << err;
    EXPECT_GE(base::DeadlineClock::now(), deadline) << "gave up before the deadline: " << err;
  }
}

TEST(FaultTest, GarbageAndAbsurdLengthsAreErrorsNotCrashes) {
  struct Case {
    std::string reply;  // after the start-up message
    std::string want;
  };
  const Case cases[] = {
      {"<html><body>Not PostgreSQL</body></html>", "unknown message type 60"},
      {std::string("R") + Be32(0x80000000u) + "xxxx", "declared length 2147483648 is beyond"},
      {std::string("E") + Be32(200000) + "SFATAL", "200000 is beyond the limit of 65536"},
      {std::string("R") + Be32(3), "length below 4"},
      {Auth(0) + std::string("D") + Be32(0x7ffffff0u), "beyond the limit"},
      {Msg('E', "SFATAL"), "malformed message"},
      {Auth(5, "ab"), "malformed MD5"},
      {std::string("R") + Be32(8) + "\0\0", "server closed the connection unexpectedly"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](Peer& p, int) {
      p.Startup();
      p.Send(c.reply);
    });
    const std::string err = QueryError(server);
    EXPECT_TRUE(Has(err, c.want)) << c.want << " <- " << err;
  }
}

TEST(FaultTest, ALengthClaimMidResultIsAnError) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Welcome());
    p.Some();
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + std::string("D") + Be32(0x80000004u));
    p.UntilClosed();
  });
  const std::string err = QueryError(server);
  EXPECT_TRUE(Has(err, "declared length 2147483652 is beyond the limit")) << err;
}

TEST(FaultTest, AServerGoneMidResultGivesAnErrorNotPartialRows) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Welcome());
    p.Some();
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("one") + DataRow("two"));
  });
  const std::string err = QueryError(server);
  EXPECT_TRUE(Has(err, "server closed the connection unexpectedly")) << err;
}

TEST(FaultTest, TooManyClientsIsRetriedUntilTheDeadline) {
  FakeServer server([](Peer& p, int n) {
    p.Startup();
    if (n < 3) {
      p.Send(Fatal("53300", "sorry, too many clients already"));
      return;
    }
    p.Send(Welcome());
    p.Some();
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("1") + Msg('C', Z("SELECT 1")) +
           Ready());
    p.UntilClosed();
  });
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + 20s);
  EXPECT_EQ(QueryError(server), "");
  EXPECT_EQ(server.connections(), 4);
}

TEST(FaultTest, TooManyClientsWithoutADeadlineFailsAtOnce) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Fatal("53300", "sorry, too many clients already"));
  });
  EXPECT_EQ(QueryError(server), "connection to server at \"127.0.0.1\", port " + server.port() +
                                    " failed: FATAL:  sorry, too many clients already");
  EXPECT_EQ(server.connections(), 1);
}

TEST(FaultTest, MethodsThisClientDoesNotSpeakAreRefusedByName) {
  const std::pair<std::string, std::string> cases[] = {
      {Auth(7), "GSSAPI"},
      {Auth(9), "SSPI"},
      {Auth(2), "Kerberos V5"},
      {Auth(10, Z("SCRAM-SHA-256-PLUS") + std::string(1, '\0')), "SASL (SCRAM-SHA-256-PLUS)"},
      {Auth(42), "method 42"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](Peer& p, int) {
      p.Startup();
      p.Send(c.first);
    });
    const std::string err = QueryError(server);
    EXPECT_TRUE(Has(err, "the server asks for " + c.second +
                             " authentication, which this client does not support"))
        << err;
  }
}

// A SCRAM exchange whose server answers `final` (after its first message
// extends the client's nonce by `extension`).
std::string ScramError(const std::string& extension, const std::string& final) {
  FakeServer server([&](Peer& p, int) {
    p.Startup();
    p.Send(Auth(10, Z("SCRAM-SHA-256") + std::string(1, '\0')));
    const auto [type, initial] = p.Message();
    const std::size_t r = initial.find("r=");
    if (type != 'p' || r == std::string::npos) return;
    const std::string nonce = initial.substr(r + 2);
    p.Send(Auth(11, "r=" + nonce + extension + ",s=c2FsdA==,i=4096"));
    p.Message();
    p.Send(final);
  });
  return QueryError(server);
}

TEST(FaultTest, AScramServerMustProveItKnowsThePassword) {
  EXPECT_TRUE(Has(ScramError("srv", Auth(0)), "accepted the login without proving")) << "no final";
  EXPECT_TRUE(Has(ScramError("srv", Auth(12, "v=AAAA") + Auth(0)), "signature is wrong"));
  EXPECT_TRUE(Has(ScramError("", Auth(0)), "nonce does not extend"));
  EXPECT_TRUE(
      Has(ScramError("srv", Fatal("28P01", "password authentication failed for user \"u\"")),
          "failed: FATAL:  password authentication failed for user \"u\""));
}

TEST(FaultTest, AScramServerThatKnowsThePasswordIsAccepted) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Auth(10, Z("SCRAM-SHA-256-PLUS") + Z("SCRAM-SHA-256") + std::string(1, '\0')));
    const auto [type, initial] = p.Message();
    const std::string nonce = initial.substr(initial.find("r=") + 2);
    // The server's side computed with the client's own code: the same proof
    // as a client that knows "pw" would send.
    Scram mirror("pw", nonce, "");
    (void)mirror.ClientFirst();
    const std::string serverFirst = "r=" + nonce + "srv,s=c2FsdA==,i=4096";
    const std::string expected = mirror.ClientFinal(serverFirst).value;
    p.Send(Auth(11, serverFirst));
    const auto [type2, final] = p.Message();
    if (final != expected) {
      p.Send(Fatal("28P01", "wrong proof"));
      return;
    }
    p.Send(Fatal("XX000", "fake server cannot sign"));
  });
  // Without the server key the fake cannot sign, but it can check the proof:
  // a right proof reaches the signing step.
  EXPECT_TRUE(Has(QueryError(server), "fake server cannot sign"));
}

TEST(FaultTest, TheFirstScramMessageGoesEarlyOnlyToAServerThatProvedScram) {
  std::vector<bool> early;
  FakeServer server([&](Peer& p, int n) {
    p.Startup();
    early.push_back(p.Pending());
    if (n == 0) {  // a wrong password: nothing proved, nothing pinned
      p.Send(SaslOffer());
      p.Message();
      p.Send(Fatal("28P01", "password authentication failed for user \"u\""));
      return;
    }
    if (!PlayScramLogin(p, "pw")) return;
    p.Some();
    p.Send(OneRowResult());
    p.UntilClosed();
  });
  const std::string user = FreshUser();
  EXPECT_TRUE(Has(QueryError(server, user), "password authentication failed"));
  EXPECT_EQ(QueryError(server, user), "");
  EXPECT_EQ(QueryError(server, user), "");
  EXPECT_EQ(early, (std::vector<bool>{false, false, true}));
}

TEST(FaultTest, AnEarlyScramMessageChangesNoLoginError) {
  // Each server proves SCRAM at a first login, then answers the second
  // (whose first SCRAM message comes early) as given.
  const std::pair<std::string, std::string> cases[] = {
      {Fatal("53300", "sorry, too many clients already"),
       "failed: FATAL:  sorry, too many clients already"},
      {Fatal("28000", "no pg_hba.conf entry for host"), "failed: FATAL:  no pg_hba.conf entry"},
      {SaslOffer("SCRAM-SHA-256-PLUS"),
       "the server asks for SASL (SCRAM-SHA-256-PLUS) authentication"},
      {Auth(7), "the server asks for GSSAPI authentication"},
  };
  for (const auto& [reply, want] : cases) {
    FakeServer server([&reply = reply](Peer& p, int n) {
      p.Startup();
      if (n == 0) {
        PlayScramLogin(p, "pw");
        p.Some();
        p.Send(OneRowResult());
        p.UntilClosed();
        return;
      }
      p.Send(reply);
      p.UntilClosed();
    });
    const std::string user = FreshUser();
    EXPECT_EQ(QueryError(server, user), "");
    const std::string err = QueryError(server, user);
    EXPECT_TRUE(Has(err, want)) << err;
  }
}

// The client's messages in `bytes`, type and body, as far as they are whole.
std::vector<std::pair<char, std::string>> Messages(const std::string& bytes) {
  std::vector<std::pair<char, std::string>> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 5) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + at + 1);
    const std::size_t n = std::size_t{u[0]} << 24 | std::size_t{u[1]} << 16 |
                          std::size_t{u[2]} << 8 | std::size_t{u[3]};
    if (n < 4 || bytes.size() - at - 1 < n) break;
    out.emplace_back(bytes[at], bytes.substr(at + 5, n - 4));
    at += 1 + n;
  }
  return out;
}

// A SCRAM login up to the client's last message, which it returns with
// whatever came in the same read.
std::vector<std::pair<char, std::string>> UpToClientFinal(Peer& p, ServerScram& scram) {
  p.Startup();
  p.Send(SaslOffer());
  p.Send(Auth(11, scram.First(p.Message().second)));
  return Messages(p.Some());
}

std::string Types(const std::vector<std::pair<char, std::string>>& messages) {
  std::string types;
  for (const auto& m : messages) types.push_back(m.first);
  return types;
}

TEST(FaultTest, TheFirstStatementGoesWithTheLoginsLastMessageAndWaitsForItsProof) {
  for (const bool proved : {true, false}) {
    std::string types;
    FakeServer server([&](Peer& p, int) {
      ServerScram scram("pw");
      const auto messages = UpToClientFinal(p, scram);
      types = Types(messages);
      const std::string final = messages.empty() ? "" : scram.Final(messages[0].second);
      p.Send(Auth(12, proved ? final : "v=" + std::string(43, 'A') + "=") + Welcome() +
             Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("unproven") +
             Msg('C', Z("SELECT 1")) + Ready());
      p.UntilClosed();
    });
    auto [db, err] = Open("postgres", server.ConnString(FreshUser()));
    ASSERT_FALSE(err);
    auto [stmt, prepareErr] = db.Prepare("select 1");
    ASSERT_FALSE(prepareErr) << prepareErr.message();
    std::string v;
    const base::Error scanErr = stmt.QueryRow().Scan(v);
    EXPECT_EQ(types, "pPBDES") << "client-final and the statement, in one write";
    if (proved) {
      EXPECT_FALSE(scanErr) << scanErr.message();
      EXPECT_EQ(v, "unproven");
    } else {
      EXPECT_EQ(scanErr.message(), "connection to server at \"127.0.0.1\", port " + server.port() +
                                       " failed: sql: SCRAM authentication failed: the server's "
                                       "signature is wrong: it does not know the password");
      EXPECT_EQ(v, "");
    }
  }
}

TEST(FaultTest, ARefusalAtTheEndOfTheLoginReadsAsAFailureToConnect) {
  FakeServer server([](Peer& p, int) {
    ServerScram scram("pw");
    UpToClientFinal(p, scram);
    p.Send(Fatal("28P01", "password authentication failed for user \"u\""));
  });
  const std::string want = "connection to server at \"127.0.0.1\", port " + server.port() +
                           " failed: FATAL:  password authentication failed for user \"u\"";
  // Through a handle the refusal comes with the first query, which carried
  // the login's last message; a connection opened alone reports it itself.
  EXPECT_EQ(QueryError(server, FreshUser()), want);
  auto [conn, err] = LookupDriver("postgres")->Open(server.ConnString(FreshUser()));
  EXPECT_EQ(err.message(), want);
}

TEST(FaultTest, ASessionNotInIsoDatesAfterTheLoginRunsTheFirstStatementAgain) {
  std::vector<std::string> seen;
  FakeServer server([&](Peer& p, int) {
    ServerScram scram("pw");
    const auto messages = UpToClientFinal(p, scram);
    p.Send(Auth(12, scram.Final(messages.at(0).second)) + Auth(0) +
           Param("client_encoding", "UTF8") + Param("DateStyle", "Postgres, MDY") + Ready() +
           Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("Tue Mar 09 2021") +
           Msg('C', Z("SELECT 1")) + Ready());
    const auto [type, fix] = p.Message();
    seen.push_back(std::string(1, type) + fix);
    p.Send(Msg('C', Z("SET")) + Msg('C', Z("SET")) + Param("DateStyle", "ISO, MDY") + Ready());
    seen.push_back(Types(Messages(p.Some())));
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("2021-03-09") +
           Msg('C', Z("SELECT 1")) + Ready());
    p.UntilClosed();
  });
  auto [db, err] = Open("postgres", server.ConnString(FreshUser()));
  ASSERT_FALSE(err);
  auto [stmt, prepareErr] = db.Prepare("select $1::date::text");
  ASSERT_FALSE(prepareErr);
  std::string v;
  EXPECT_FALSE(stmt.QueryRow("2021-03-09").Scan(v));
  EXPECT_EQ(v, "2021-03-09");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(Has(seen[0], "SET DateStyle TO ISO")) << seen[0];
  EXPECT_EQ(seen[1], "PBDES") << "the statement again, parsed again";
}

TEST(FaultTest, TooManyConnectionsAfterAPipelinedLoginIsWaitedFor) {
  FakeServer server([](Peer& p, int n) {
    if (n == 0) {
      ServerScram scram("pw");
      const auto messages = UpToClientFinal(p, scram);
      p.Send(Auth(12, scram.Final(messages.at(0).second)) + Auth(0) +
             Fatal("53300", "too many connections for role \"u\""));
      return;
    }
    p.Startup();
    if (!PlayScramLogin(p, "pw")) return;
    p.Some();
    p.Send(OneRowResult());
    p.UntilClosed();
  });
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + 20s);
  EXPECT_EQ(QueryError(server, FreshUser()), "");
  EXPECT_EQ(server.connections(), 2);
}

TEST(FaultTest, AHandleClosedBeforeItsFirstStatementEndsTheLogin) {
  std::string types;
  std::optional<FakeServer> server;
  server.emplace([&](Peer& p, int) {
    ServerScram scram("pw");
    types = Types(UpToClientFinal(p, scram));
  });
  {
    auto [db, err] = Open("postgres", server->ConnString(FreshUser()));
    ASSERT_FALSE(err);
    ASSERT_FALSE(db.Prepare("select 1").err);
    EXPECT_FALSE(db.Close());
  }
  server.reset();
  EXPECT_EQ(types, "pX");
}

TEST(FaultTest, ARefusedLoginWithoutAPasswordSaysSo) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Auth(3));
  });
  auto [db, err] = Open("postgres", "host=127.0.0.1 port=" + server.port() +
                                        " user=u dbname=d passfile=/nonexistent require_auth=''");
  ASSERT_FALSE(err);
  auto [stmt, prepareErr] = db.Prepare("select 1");
  EXPECT_TRUE(Has(prepareErr.message(), "failed: fe_sendauth: no password supplied"))
      << prepareErr.message();
}

TEST(FaultTest, OneWritePerQueryNoticesDroppedAndTerminateOnClose) {
  std::string startup;
  std::string request;
  std::string goodbye;
  std::optional<FakeServer> server;
  server.emplace([&](Peer& p, int) {
    startup = p.Startup();
    p.Send(Welcome());
    request = p.Some();
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") +
           Msg('N', Z("SWARNING") + Z("Mmind this") + std::string(1, '\0')) + DataRow("7") +
           Param("TimeZone", "UTC") + Msg('C', Z("SELECT 1")) + Ready());
    goodbye = p.Some();
  });
  {
    auto [db, err] = Open("postgres", server->ConnString());
    ASSERT_FALSE(err);
    auto [stmt, prepareErr] = db.Prepare("select $1");
    ASSERT_FALSE(prepareErr) << prepareErr.message();
    std::string v;
    ASSERT_FALSE(stmt.QueryRow(7).Scan(v));
    EXPECT_EQ(v, "7");
    EXPECT_FALSE(db.Close());
  }
  server.reset();  // waits for its last read
  EXPECT_EQ(startup, "user=u;database=d;client_encoding=UTF8;DateStyle=ISO;");
  // Parse, Bind, Describe, Execute and Sync in the first read.
  ASSERT_GE(request.size(), 5u);
  EXPECT_EQ(request[0], 'P');
  EXPECT_TRUE(request.ends_with(std::string("S") + Be32(4))) << request.size();
  EXPECT_EQ(goodbye, std::string("X") + Be32(4));
}

TEST(FaultTest, ASessionNotInIsoDatesIsSetRightOrRefused) {
  for (bool complies : {true, false}) {
    std::string fixup;
    FakeServer server([&](Peer& p, int) {
      p.Startup();
      p.Send(Auth(0) + Param("client_encoding", "UTF8") + Param("DateStyle", "Postgres, MDY") +
             Ready());
      const auto [type, body] = p.Message();
      fixup = std::string(1, type) + body;
      p.Send(Msg('C', Z("SET")) + Msg('C', Z("SET")) +
             (complies ? Param("DateStyle", "ISO, MDY") : "") + Ready());
      if (!complies) return;
      p.Some();
      p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("1") + Msg('C', Z("SELECT 1")) +
             Ready());
      p.UntilClosed();
    });
    const std::string err = QueryError(server);
    EXPECT_TRUE(Has(fixup, "SET DateStyle TO ISO")) << fixup;
    if (complies) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(Has(err, "not UTF-8 with ISO dates")) << err;
    }
  }
}

}  // namespace
}  // namespace postgres

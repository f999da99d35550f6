// The "postgres" driver against a fake server on a loopback socket, for the
// faults a real server cannot be made to show: silence, garbage, absurd
// lengths, a connection cut mid-result, refused logins, dubious SCRAM.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/sql/pg_auth.h"
#include "platform/sql/pg_fake_server.h"
#include "platform/sql/sql.h"

namespace sql {
namespace {

using namespace std::chrono_literals;

using namespace pg::testing;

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
    pg::Scram mirror("pw", nonce, "");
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
}  // namespace sql

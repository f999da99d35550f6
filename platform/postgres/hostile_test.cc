// The "postgres" driver against a server that lies: one that asks for less
// than it began with, accepts a login it never checked, or sends a result
// that does not hang together. Each case is what the fake server sends and
// what the client must do; none of them may get the password out of it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/postgres/testing/fake_server.h"
#include "platform/sql/sql.h"

namespace postgres {
namespace {

using namespace sql;

using namespace test;
using namespace std::chrono_literals;

// Distinct enough that no message carries it by chance.
const std::string kPassword = "hostile-test secret";

// What a client sent the fake server, message by message after the start-up.
class Seen {
 public:
  void Add(char type, const std::string& body) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::string(1, type) + body);
  }
  // True when a message carried the password or an MD5 answer.
  bool Leaked() {
    std::lock_guard lock(mu_);
    for (const std::string& m : messages_) {
      if (Has(m, kPassword) || m.starts_with("pmd5")) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // the fake server writes from its own thread
  std::vector<std::string> messages_;
};

// A script's view of the connection: it sends, and takes the client's next
// message, noting what it was.
struct Script {
  Peer& peer;
  Seen& seen;
  std::string Next() {
    auto [type, body] = peer.Message();
    seen.Add(type, body);
    return body;
  }
};

// The server's answer to client-first: the SASL continuation.
std::string ServerFirst(ServerScram& scram, const std::string& initial) {
  return Auth(11, scram.First(initial));
}

struct Case {
  const char* name;
  std::function<void(Script&)> server;  // runs after the start-up message
  std::string want;                     // part of the client's error
};

// Runs each case against a server of its own, without require_auth and
// with `extra` in the connection string.
void RunCases(const std::vector<Case>& cases, const std::string& extra) {
  for (const Case& c : cases) {
    Seen seen;
    FakeServer server([&](Peer& p, int) {
      p.Startup();
      Script script{p, seen};
      c.server(script);
      p.UntilClosed();
    });
    const std::string err = QueryError(server, extra, kPassword);
    EXPECT_TRUE(Has(err, c.want)) << c.name << ": want \"" << c.want << "\", got \"" << err << "\"";
    EXPECT_FALSE(seen.Leaked()) << c.name << ": the password left the client";
  }
}

TEST(HostileServerTest, OnceScramHasBegunOnlyItsNextStepIsAnswered) {
  const std::string midScram = "SCRAM authentication failed: the server asked for ";
  const std::vector<Case> cases = {
      {"a cleartext password after the SCRAM offer",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(Auth(3));
         s.Next();
       },
       midScram + "a cleartext password in the middle of the exchange"},
      {"an MD5 password after the SCRAM offer",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(Auth(5, "salt"));
         s.Next();
       },
       midScram + "an MD5 password in the middle of the exchange"},
      {"AuthenticationOk after the SCRAM offer",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(Welcome());
         s.Next();
       },
       "accepted the login without proving it knows the password"},
      {"AuthenticationOk after server-first",
       [](Script& s) {
         ServerScram scram(kPassword);
         s.peer.Send(SaslOffer());
         s.peer.Send(ServerFirst(scram, s.Next()));
         s.Next();
         s.peer.Send(Welcome());
         s.Next();
       },
       "accepted the login without proving it knows the password"},
      {"a cleartext password after server-first",
       [](Script& s) {
         ServerScram scram(kPassword);
         s.peer.Send(SaslOffer());
         s.peer.Send(ServerFirst(scram, s.Next()));
         s.Next();
         s.peer.Send(Auth(3));
         s.Next();
       },
       midScram + "a cleartext password in the middle of the exchange"},
      {"a second SASL offer",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(SaslOffer());
         s.Next();
       },
       midScram + "SASL authentication in the middle of the exchange"},
      {"server-final before server-first",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(Auth(12, "v=AAAA"));
         s.Next();
       },
       midScram + "the end of a SASL exchange in the middle of the exchange"},
      {"GSSAPI after the SCRAM offer",
       [](Script& s) {
         s.peer.Send(SaslOffer());
         s.Next();
         s.peer.Send(Auth(7));
         s.Next();
       },
       midScram + "GSSAPI authentication in the middle of the exchange"},
      {"a wrong signature",
       [](Script& s) {
         ServerScram scram(kPassword);
         s.peer.Send(SaslOffer());
         s.peer.Send(ServerFirst(scram, s.Next()));
         s.Next();
         s.peer.Send(Auth(12, "v=" + std::string(43, 'A') + "=") + Welcome());
         s.Next();
       },
       "the server's signature is wrong"},
      {"a SASL continuation never asked for",
       [](Script& s) {
         s.peer.Send(Auth(11, "r=abc,s=c2FsdA==,i=4096"));
         s.Next();
       },
       "the server asked for a SASL continuation out of turn"},
  };
  RunCases(cases, "");
}

TEST(HostileServerTest, ASecondRequestAfterAPasswordIsRefused) {
  Seen seen;
  FakeServer server([&](Peer& p, int) {
    p.Startup();
    p.Send(Auth(5, "salt"));
    Script{p, seen}.Next();
    p.Send(Auth(3));
    Script{p, seen}.Next();
  });
  EXPECT_TRUE(Has(QueryError(server, "", kPassword),
                  "the server asked for a cleartext password out of turn"));
}

// A server that proves SCRAM at its first login (and answers its query),
// then plays `then` at every later one.
void PinnedThen(const std::function<void(Script&)>& then, Seen& seen, FakeServer*& out,
                std::optional<FakeServer>& holder) {
  holder.emplace([&seen, then](Peer& p, int n) {
    p.Startup();
    if (n == 0) {
      PlayScramLogin(p, kPassword);
      p.Some();
      p.Send(OneRowResult());
      p.UntilClosed();
      return;
    }
    Script script{p, seen};
    // The pinned client's first SCRAM message, sent with the start-up.
    script.Next();
    then(script);
    p.UntilClosed();
  });
  out = &*holder;
}

TEST(HostileServerTest, AServerPinnedToScramThatAsksForLessIsRefused) {
  const std::string pinned =
      "the server at this address proved by SCRAM-SHA-256 that it knows the password at an "
      "earlier login, and now asks for ";
  const std::pair<std::string, std::string> cases[] = {
      {Auth(3), pinned + "a cleartext password: refused"},
      {Auth(5, "salt"), pinned + "an MD5 password: refused"},
      {Welcome(), pinned + "no authentication: refused"},
  };
  for (const auto& [reply, want] : cases) {
    Seen seen;
    std::optional<FakeServer> holder;
    FakeServer* server = nullptr;
    PinnedThen(
        [&reply = reply](Script& s) {
          s.peer.Send(reply);
          s.Next();
        },
        seen, server, holder);
    const std::string user = FreshUser();
    ASSERT_EQ(QueryError(*server, user, kPassword), "");
    for (int again = 0; again < 2; ++again) {
      const std::string err = QueryError(*server, user, kPassword);
      EXPECT_TRUE(Has(err, want)) << want << " <- " << err;
    }
    EXPECT_FALSE(seen.Leaked()) << want;
    EXPECT_EQ(server->connections(), 3) << "a refused login was made again some other way";
  }
}

TEST(HostileServerTest, APinnedServerThatStillProvesScramIsAccepted) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    if (!PlayScramLogin(p, kPassword)) return;
    p.Some();
    p.Send(OneRowResult());
    p.UntilClosed();
  });
  const std::string user = FreshUser();
  for (int login = 0; login < 3; ++login) EXPECT_EQ(QueryError(server, user, kPassword), "");
}

// With require_auth=scram-sha-256, as the site runs, a server that asks for
// anything else learns nothing: the texts are libpq 16's.
TEST(HostileServerTest, RequireAuthRefusesAnyOtherMethodBeforeAnswering) {
  const std::string failed = "authentication method requirement \"scram-sha-256\" failed: ";
  const std::vector<Case> cases = {
      {"a cleartext password",
       [](Script& s) {
         s.peer.Send(Auth(3));
         s.Next();
       },
       failed + "server requested a cleartext password"},
      {"an MD5 password",
       [](Script& s) {
         s.peer.Send(Auth(5, "salt"));
         s.Next();
       },
       failed + "server requested a hashed password"},
      {"no authentication",
       [](Script& s) {
         s.peer.Send(Welcome());
         s.Next();
       },
       failed + "server did not complete authentication"},
  };
  RunCases(cases, "require_auth=scram-sha-256");
}

TEST(HostileServerTest, AnIterationCountThatOutlastsTheDeadlineEndsTheLogin) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(SaslOffer());
    ServerScram scram(kPassword);
    std::string first = scram.First(p.Message().second);
    first.replace(first.find(",i=4096"), 7, ",i=10000000");
    p.Send(Auth(11, first));
    p.UntilClosed();
  });
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + 300ms);
  EXPECT_TRUE(Has(QueryError(server, "", kPassword),
                  "the server's 10000000 iterations could not be computed before the deadline"));
}

// A query's answer after a good login: `reply` after the client's query.
std::string ResultError(const std::string& reply) {
  FakeServer server([&](Peer& p, int) {
    p.Startup();
    p.Send(Welcome());
    p.Some();
    p.Send(reply);
    p.UntilClosed();
  });
  return QueryError(server);
}

TEST(HostileServerTest, AResultThatDoesNotHangTogetherIsAnError) {
  const std::string start = Msg('1', "") + Msg('2', "");
  const std::string done = Msg('C', Z("SELECT 1")) + Ready();
  const std::string twoColumns = Msg('T', Be16(2) + Z("a") + std::string(16, '\0') + Be16(0) +
                                              Z("b") + std::string(16, '\0') + Be16(0));
  const std::pair<std::string, std::string> cases[] = {
      {start + OneColumn("id") + DataRow("42") + OneColumn("title") + DataRow("5") + done,
       "described the result of one query twice"},
      {start + Msg('n', "") + OneColumn("v") + DataRow("1") + done,
       "described the result of one query twice"},
      {start + DataRow("1") + OneColumn("v") + done,
       "'D' from the server before the row description"},
      {start + Msg('n', "") + DataRow("1") + done,
       "'D' from the server before the row description"},
      {start + OneColumn("v") + DataRow("1") + Msg('D', Be16(2) + Be32(1) + "1" + Be32(1) + "2") +
           done,
       "column count differs from the row description"},
      {start + twoColumns + Msg('D', Be16(1) + Be32(1) + "1") + done,
       "column count differs from the row description"},
  };
  for (const auto& [reply, want] : cases) {
    const std::string err = ResultError(reply);
    EXPECT_TRUE(Has(err, want)) << want << " <- " << err;
  }
}

TEST(HostileServerTest, AFatalErrorIsToldByItsUntranslatedSeverity) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const std::string text = "terminating connection due to administrator command";
  const Case cases[] = {
      // A server with lc_messages=de: the session ends, and its words are the error.
      {ErrorMessage("SCHWERWIEGEND", "57P01", text, "FATAL"), "SCHWERWIEGEND:  " + text},
      {ErrorMessage("PANIK", "XX000", "kaputt", "PANIC"), "PANIK:  kaputt"},
      // An old server without V: the English S still tells.
      {ErrorMessage("FATAL", "57P01", text), "FATAL:  " + text},
  };
  for (const Case& c : cases) {
    // The server says it and closes, as PostgreSQL does after a FATAL.
    FakeServer server([&](Peer& p, int) {
      p.Startup();
      p.Send(Welcome());
      p.Some();
      p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + c.reply);
    });
    EXPECT_EQ(QueryError(server), c.want);
  }
}

TEST(HostileServerTest, AnErrorThatIsNoFatalOneLeavesTheConnectionUsable) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Welcome());
    p.Some();
    p.Send(ErrorMessage("FEHLER", "42P01", "Relation existiert nicht", "ERROR") + Ready());
    p.Some();
    p.Send(OneRowResult());
    p.UntilClosed();
  });
  auto [db, err] = Open("postgres", server.ConnString());
  ASSERT_FALSE(err);
  auto [stmt, prepareErr] = db.Prepare("select 1");
  ASSERT_FALSE(prepareErr) << prepareErr.message();
  EXPECT_EQ(stmt.Query().err.message(), "FEHLER:  Relation existiert nicht");
  EXPECT_FALSE(stmt.Query().err);
}

TEST(HostileServerTest, AResultBeyondTheCapIsAnErrorAndTheNextConnectionIsServed) {
  FakeServer server([](Peer& p, int n) {
    p.Startup();
    p.Send(Welcome());
    p.Some();
    if (n == 0) {
      // 17 rows of 1 MiB: more than one query's result may hold.
      p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v"));
      const std::string row = DataRow(std::string(1 << 20, 'x'));
      for (int i = 0; i < 17; ++i) p.Send(row);
      p.Send(Msg('C', Z("SELECT 17")) + Ready());
    } else {
      p.Send(OneRowResult());
    }
    p.UntilClosed();
  });
  EXPECT_EQ(QueryError(server),
            "sql: result too large: its rows take more than 16 MiB, the most this client holds "
            "for one query");
  EXPECT_EQ(QueryError(server), "");
}

}  // namespace
}  // namespace postgres

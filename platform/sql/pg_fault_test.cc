// The "postgres" driver against a fake server on a loopback socket, for the
// faults a real server cannot be made to show: silence, garbage, absurd
// lengths, a connection cut mid-result, refused logins, dubious SCRAM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/fd.h"
#include "platform/sql/pg_auth.h"
#include "platform/sql/pg_test_bytes.h"
#include "platform/sql/sql.h"
#include "platform/testing/port.h"

namespace sql {
namespace {

using namespace std::chrono_literals;

using pg::testing::Be16;
using pg::testing::Be32;
using pg::testing::Msg;
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }
std::string Auth(std::uint32_t code, const std::string& rest = "") {
  return Msg('R', Be32(code) + rest);
}
std::string Param(const std::string& name, const std::string& value) {
  return Msg('S', Z(name) + Z(value));
}
std::string Fatal(const std::string& code, const std::string& text) {
  return Msg('E', Z("SFATAL") + Z("C" + code) + Z("M" + text) + std::string(1, '\0'));
}
std::string Ready() { return Msg('Z', "I"); }
std::string Welcome() {
  return Auth(0) + Param("client_encoding", "UTF8") + Param("DateStyle", "ISO, MDY") +
         Msg('K', Be32(1) + Be32(2)) + Ready();
}
std::string OneColumn(const std::string& name) {
  return Msg('T', Be16(1) + Z(name) + std::string(16, '\0') + Be16(0));
}
std::string Row(const std::string& value) {
  return Msg('D', Be16(1) + Be32(static_cast<std::uint32_t>(value.size())) + value);
}

// One accepted connection of the fake server.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Up to `n` bytes as they come; empty once the client has gone (or after 10 s).
  std::string Some(std::size_t n = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    std::string buf(n, '\0');
    const ssize_t got = ::recv(fd_, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }

  // Exactly `n` bytes, or fewer if the client went away.
  std::string Exactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      const std::string part = Some(n - out.size());
      if (part.empty()) break;
      out += part;
    }
    return out;
  }

  // The start-up message's parameters as "name=value;" text.
  std::string Startup() {
    const std::string len = Exactly(4);
    if (len.size() < 4) return {};
    const auto n = static_cast<std::uint32_t>(
        static_cast<unsigned char>(len[0]) << 24 | static_cast<unsigned char>(len[1]) << 16 |
        static_cast<unsigned char>(len[2]) << 8 | static_cast<unsigned char>(len[3]));
    std::string body = Exactly(n - 4).substr(4);
    std::string out;
    for (std::size_t i = 0; i < body.size() && body[i] != '\0';) {
      const std::string name = body.c_str() + i;
      i += name.size() + 1;
      const std::string value = body.c_str() + i;
      i += value.size() + 1;
      out += name + "=" + value + ";";
    }
    return out;
  }

  // One message from the client: its type and body.
  std::pair<char, std::string> Message() {
    const std::string head = Exactly(5);
    if (head.size() < 5) return {0, {}};
    const std::uint32_t n =
        static_cast<unsigned char>(head[1]) << 24 | static_cast<unsigned char>(head[2]) << 16 |
        static_cast<unsigned char>(head[3]) << 8 | static_cast<unsigned char>(head[4]);
    return {head[0], Exactly(n - 4)};
  }

  void Send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // True when bytes beyond those read so far have arrived already.
  bool Pending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits until the client closes the connection.
  void UntilClosed() {
    while (!Some().empty()) {
    }
  }

 private:
  int fd_;
};

// A server on 127.0.0.1 that runs `handler` for each connection, one at a time.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(Peer&, int)> handler) : handler_(std::move(handler)) {
    auto [listener, err] = testkit::ListenOnFreePort();
    if (err) ADD_FAILURE() << "cannot listen: " << err.message();
    listener_ = std::move(listener.socket);
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }

  std::string ConnString(const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=u dbname=d password=pw sslmode=disable " + extra;
  }
  int connections() const { return connections_; }
  std::string port() const { return std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const base::Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) continue;
      Peer peer(accepted.get());
      handler_(peer, connections_++);
    }
  }

  std::function<void(Peer&, int)> handler_;
  base::Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The error of connecting and running "select 1" through `server`.
std::string QueryError(const FakeServer& server, const std::string& extra = "") {
  auto [db, err] = Open("postgres", server.ConnString(extra));
  if (err) return "open: " + err.message();
  auto [stmt, prepareErr] = db.Prepare("select 1");
  if (prepareErr) return prepareErr.message();
  auto [rows, queryErr] = stmt.Query();
  return queryErr.message();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + Row("one") + Row("two"));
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
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + Row("1") + Msg('C', Z("SELECT 1")) +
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

// What the fake server saw at the start of one login.
struct LoginSeen {
  bool early = false;  // the first SCRAM message came with the start-up message
  std::string answer;  // the client's first message after the start-up
};

TEST(FaultTest, TheFirstScramMessageGoesEarlyOnlyWhereTheServerAskedForScramLastTime) {
  std::vector<LoginSeen> seen;
  auto answerOneRow = [](Peer& p) {
    p.Some();
    p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + Row("1") + Msg('C', Z("SELECT 1")) +
           Ready());
  };
  FakeServer server([&](Peer& p, int n) {
    p.Startup();
    LoginSeen& login = seen.emplace_back();
    login.early = p.Pending();
    switch (n) {
      case 0: {  // SCRAM, the plain way; the fake cannot sign, so the login fails
        p.Send(Auth(10, Z("SCRAM-SHA-256") + std::string(1, '\0')));
        const auto [type, initial] = p.Message();
        login.answer = std::string(1, type) + initial;
        p.Send(Auth(11, "r=" + initial.substr(initial.find("r=") + 2) + "srv,s=c2FsdA==,i=4096"));
        p.Message();
        p.Send(Fatal("XX000", "fake server cannot sign"));
        return;
      }
      case 1:  // pg_hba.conf now says password: the early message is no answer to that
        login.answer = std::string(1, p.Message().first);
        p.Send(Auth(3));
        p.UntilClosed();
        return;
      case 2: {  // the login made again the plain way
        p.Send(Auth(3));
        const auto [type, password] = p.Message();
        login.answer = std::string(1, type) + password;
        p.Send(Welcome());
        answerOneRow(p);
        return;
      }
      default:  // the server is no longer expected to ask for SCRAM
        p.Send(Welcome());
        answerOneRow(p);
        return;
    }
  });
  EXPECT_TRUE(Has(QueryError(server), "fake server cannot sign"));
  EXPECT_EQ(QueryError(server), "");
  EXPECT_EQ(QueryError(server), "");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].early);
  EXPECT_TRUE(seen[0].answer.starts_with(std::string("p") + Z("SCRAM-SHA-256"))) << seen[0].answer;
  EXPECT_TRUE(seen[1].early);
  EXPECT_EQ(seen[1].answer, "p");
  EXPECT_FALSE(seen[2].early);
  EXPECT_EQ(seen[2].answer, std::string("p") + Z("pw"));
  EXPECT_FALSE(seen[3].early);
  EXPECT_EQ(server.connections(), 4);
}

TEST(FaultTest, AnEarlyScramMessageChangesNoLoginError) {
  // Each server asks for SCRAM at a first login, then answers the second
  // (whose first SCRAM message comes early) as given.
  const std::pair<std::string, std::string> cases[] = {
      {Fatal("53300", "sorry, too many clients already"),
       "failed: FATAL:  sorry, too many clients already"},
      {Fatal("28000", "no pg_hba.conf entry for host"), "failed: FATAL:  no pg_hba.conf entry"},
      {Auth(10, Z("SCRAM-SHA-256-PLUS") + std::string(1, '\0')),
       "the server asks for SASL (SCRAM-SHA-256-PLUS) authentication"},
      {Auth(7), "the server asks for GSSAPI authentication"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](Peer& p, int n) {
      p.Startup();
      if (n == 0) {
        p.Send(Auth(10, Z("SCRAM-SHA-256") + std::string(1, '\0')));
        p.Message();
        p.Send(Fatal("28P01", "password authentication failed for user \"u\""));
        return;
      }
      p.Send(c.first);
      p.UntilClosed();
    });
    EXPECT_TRUE(Has(QueryError(server), "password authentication failed"));
    const std::string err = QueryError(server);
    EXPECT_TRUE(Has(err, c.second)) << err;
  }
}

TEST(FaultTest, ARefusedLoginWithoutAPasswordSaysSo) {
  FakeServer server([](Peer& p, int) {
    p.Startup();
    p.Send(Auth(3));
  });
  auto [db, err] = Open("postgres", "host=127.0.0.1 port=" + server.port() +
                                        " user=u dbname=d passfile=/nonexistent");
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
           Msg('N', Z("SWARNING") + Z("Mmind this") + std::string(1, '\0')) + Row("7") +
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
      p.Send(Msg('1', "") + Msg('2', "") + OneColumn("v") + Row("1") + Msg('C', Z("SELECT 1")) +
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

// A fake PostgreSQL server on a loopback socket for the tests of the
// "postgres" driver: it plays a script per connection, written with the
// message builders below, and can answer SCRAM-SHA-256 itself (computed with
// OpenSSL, apart from the client's code), so that a test can make a real
// login and then misbehave.
#ifndef PLATFORM_POSTGRES_TESTING_FAKE_SERVER_H_
#define PLATFORM_POSTGRES_TESTING_FAKE_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/fd.h"
#include "platform/postgres/testing/bytes.h"

namespace postgres::test {

// `s` with its NUL.
inline std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

// An authentication request: its code and what follows it.
inline std::string Auth(std::uint32_t code, const std::string& rest = "") {
  return Msg('R', Be32(code) + rest);
}

// A SASL offer of `mechanism`.
inline std::string SaslOffer(const std::string& mechanism = "SCRAM-SHA-256") {
  return Auth(10, Z(mechanism) + std::string(1, '\0'));
}

// A ParameterStatus.
inline std::string Param(const std::string& name, const std::string& value) {
  return Msg('S', Z(name) + Z(value));
}

// An ErrorResponse of severity `severity` (with `untranslated` as its V
// field, unless empty).
std::string ErrorMessage(const std::string& severity, const std::string& code,
                         const std::string& text, const std::string& untranslated = "");

// A FATAL ErrorResponse.
inline std::string Fatal(const std::string& code, const std::string& text) {
  return ErrorMessage("FATAL", code, text);
}

// ReadyForQuery, idle.
inline std::string Ready() { return Msg('Z', "I"); }

// AuthenticationOk and the rest of a start-up, up to ReadyForQuery.
std::string Welcome();

// What follows AuthenticationOk in Welcome().
std::string AfterOk();

// A RowDescription of one text column.
std::string OneColumn(const std::string& name);

// A DataRow of one value.
std::string DataRow(const std::string& value);

// ParseComplete, BindComplete, one column `v`, one row "1", CommandComplete, ReadyForQuery.
std::string OneRowResult();

// One accepted connection of the fake server.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Up to `n` bytes as they come; empty once the client has gone (or after 10 s).
  std::string Some(std::size_t n = 65536);

  // Exactly `n` bytes, or fewer if the client went away.
  std::string Exactly(std::size_t n);

  // The start-up message's parameters as "name=value;" text.
  std::string Startup();

  // One message from the client: its type and body; type 0 once it has gone.
  std::pair<char, std::string> Message();

  void Send(const std::string& bytes);

  // True when bytes beyond those read so far have arrived already.
  bool Pending();

  // Waits until the client closes the connection (or nothing comes for 10 s).
  void UntilClosed();

  // Reads and drops what comes until the client closes the connection, for
  // as long as `guard`, however long it stays silent: a server that never answers.
  void IgnoreUntilClosed(std::chrono::seconds guard);

 private:
  int fd_;
};

// The server's side of one SCRAM-SHA-256 exchange for `password`, salt
// "salt" and 4096 iterations.
class ServerScram {
 public:
  explicit ServerScram(std::string password) : password_(std::move(password)) {}

  // The server-first-message (the body of the SASL continuation) for the
  // body of the client's SASLInitialResponse.
  std::string First(const std::string& initialResponse);

  // The server-final-message for the client-final-message, "v=" and the
  // server's signature; "e=invalid-proof" when the client's proof is wrong.
  std::string Final(const std::string& clientFinal);

 private:
  std::string password_;
  std::string clientFirstBare_;
  std::string serverFirst_;
};

// Plays a SCRAM login for `password` from the SASL offer through to
// AuthenticationOk and the rest of the start-up; false when the client's
// proof was wrong (then it sends 28P01, as PostgreSQL does).
bool PlayScramLogin(Peer& p, const std::string& password);

// A server that runs `handler` for each connection, one at a time.
class FakeServer {
 public:
  // On 127.0.0.1, on a free port.
  explicit FakeServer(std::function<void(Peer&, int)> handler);
  // On `ip` (IPv4 or IPv6) and `port`; error() says why not when it cannot listen.
  FakeServer(std::function<void(Peer&, int)> handler, const std::string& ip, std::uint16_t port);
  ~FakeServer();

  // A connection string for it, as user "u" with `password` to database "d",
  // with no require_auth unless `extra` gives one.
  std::string ConnString(const std::string& extra = "", const std::string& password = "pw") const;
  int connections() const { return connections_; }
  std::string port() const { return std::to_string(port_); }
  const std::string& error() const { return error_; }

 private:
  void Serve();

  std::function<void(Peer&, int)> handler_;
  base::Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::string error_;
  std::thread thread_;
};

// The error of connecting and running "select 1" through `server` (empty
// when it worked); `extra` goes into the connection string.
std::string QueryError(const FakeServer& server, const std::string& extra = "",
                       const std::string& password = "pw");

// A connection-string pair naming a user no other login of the process
// uses, for a test whose logins must not meet what earlier ones left (the
// servers pinned to SCRAM, the salted passwords), even on a reused port.
std::string FreshUser();

// True when `text` holds `part`.
inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace postgres::test

#endif  // PLATFORM_POSTGRES_TESTING_FAKE_SERVER_H_

// The login of the "postgres" driver: connecting to each address the
// options name in turn, as libpq does, and answering the server's
// authentication requests until it accepts or refuses.
//
// The login believes nothing the server has not proved. Once SCRAM-SHA-256
// has begun, only its next step is answered; an AuthenticationOk before the
// server's signature was verified ends the login. A server that proved SCRAM
// at an earlier login to the same address, user and database is pinned to
// it (login_memory.h): it gets the first SCRAM message with the start-up
// message, which saves a round trip, and asking for less is refused.
// require_auth narrows the methods further, as in libpq 16
// (require_auth.h). A login the server refuses for too many clients
// (SQLSTATE 53300) is tried again after a short, growing pause while the
// thread's deadline allows.
#ifndef PLATFORM_POSTGRES_LOGIN_H_
#define PLATFORM_POSTGRES_LOGIN_H_

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/postgres/options.h"
#include "platform/postgres/session.h"
#include "platform/postgres/wire.h"

namespace postgres {

class Authentication;

// A SCRAM login whose client-final waits to go with the first statement.
class PendingLogin {
 public:
  explicit PendingLogin(std::unique_ptr<Authentication> auth);
  PendingLogin(PendingLogin&&) noexcept;
  PendingLogin& operator=(PendingLogin&&) noexcept;
  ~PendingLogin();

  // What the login still has to send, client-final; the first statement is
  // written after it, and both are sent together.
  Writer& unsent();

  // Once unsent() has gone: the server's proof and acceptance, and the
  // session's start-up up to ReadyForQuery.
  LoginError Finish(Deadline deadline);

 private:
  std::unique_ptr<Authentication> auth_;
};

// A session logged in, or one whose login ends with its first statement.
struct Connected {
  std::unique_ptr<Session> session;
  std::unique_ptr<PendingLogin> pending;  // set while client-final waits
  std::string failurePrefix;  // what an error of the pending login's end is written after
};

// The deadline of a connect and login: the thread's, and connect_timeout's.
Deadline LoginDeadline(const Options& o);

// A session to the server of `o`, whose failure reads like libpq's, one
// paragraph per address tried; with `deferFinal`, one whose SCRAM login may
// wait to send client-final with the first statement. `o` must outlive a
// pending login.
base::Result<Connected> ConnectSession(const Options& o, bool deferFinal);

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_LOGIN_H_

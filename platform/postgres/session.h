// One protocol session of the "postgres" driver on one connected socket: the
// server's messages in and the client's out, what the server said of the
// session's settings, and the steps of a start-up that follow the
// authentication (login.h), up to the first ReadyForQuery.
#ifndef PLATFORM_POSTGRES_SESSION_H_
#define PLATFORM_POSTGRES_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/postgres/socket.h"
#include "platform/postgres/wire.h"

namespace postgres {

// Messages before the login is complete are small; anything longer is refused.
inline constexpr std::uint32_t kMaxLoginMessage = 64 * 1024;

// How much one read may take in: a home page's whole result (about 20 KB
// for a hundred articles) in one system call, where the server has sent it.
inline constexpr std::size_t kReadSize = 64 * 1024;

// One protocol session on one socket.
class Session {
 public:
  // A session on `socket`, connected.
  explicit Session(Socket socket) : socket_(std::move(socket)) {}

  // The next message; `limit` caps its length.
  base::Result<Message> Read(Deadline deadline, std::uint32_t limit = kMaxMessage);

  // Sends what `writer` holds, in one write, and clears it.
  base::Error Send(Writer& writer, Deadline deadline);

  // Says goodbye to the server, after what `w` holds, and closes the socket.
  void Goodbye(Writer w = {});

  // Notes a ParameterStatus body, for the settings below.
  void NoteParameter(std::string_view body);

  // The session settings the server reported.
  std::string clientEncoding;
  std::string dateStyle;
  // True once the server proved by SCRAM-SHA-256 that it knows the password.
  bool scramProved = false;

 private:
  Socket socket_;
  Decoder decoder_;
};

// The error of a login: its text, the server's SQLSTATE (53300: too many
// connections), and whether a deadline ended it.
struct LoginError {
  base::Error err;
  std::string code;
  bool timeout = false;
};

// The error for a message of `type` that the protocol does not allow `when`.
base::Error Unexpected(char type, std::string_view when);

// Reads until the server is ready for queries, noting its settings; `limit`
// caps each message.
LoginError AwaitReady(Session& s, Deadline deadline, std::uint32_t limit);

// True when the session reads timestamps in their ISO text form and texts
// as UTF-8, as both are asked for at start-up.
bool Usable(const Session& s);

// Sets the session right by statement when the server reported settings
// other than the ones asked for (or none); an error when it stays wrong.
LoginError CheckSession(Session& s, Deadline deadline);

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_SESSION_H_

// A stream socket whose every wait ends at a deadline: connecting, writing
// and reading. Errors carry the system's words ("Connection refused") or
// "timeout expired", so that callers can put them in libpq's sentences.
#ifndef PLATFORM_SQL_PG_SOCKET_H_
#define PLATFORM_SQL_PG_SOCKET_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace sql::pg {

using Deadline = base::DeadlineClock::time_point;

// The text of an error that a deadline ended; its kind is base::ErrorKind::kTimeout.
inline constexpr std::string_view kTimeoutExpired = "timeout expired";

class Socket {
 public:
  // No socket.
  Socket() = default;

  // A connection to `address` (TCP, with Nagle's delay off, or a Unix socket).
  static base::Result<Socket> Connect(const sockaddr* address, socklen_t size, Deadline deadline);

  // Writes all of `bytes`.
  base::Error WriteAll(std::string_view bytes, Deadline deadline);

  // Reads what has arrived, at least one byte, into `into`; 0 when the peer
  // closed the connection. With `waitFirst` it waits for the socket before
  // trying, which saves a read that would find nothing just after a request.
  base::Result<std::size_t> ReadSome(std::span<char> into, Deadline deadline,
                                     bool waitFirst = false);

  // Sends `bytes` if the socket takes them at once, ignoring any failure,
  // and closes the socket (for the goodbye message): the bytes and the end
  // of the stream leave in one segment, so the peer wakes once for both.
  void SendAndClose(std::string_view bytes);

  // True when a socket is held.
  bool open() const { return static_cast<bool>(fd_); }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  base::Error Wait(short events, Deadline deadline);

  base::Fd fd_;
};

}  // namespace sql::pg

#endif  // PLATFORM_SQL_PG_SOCKET_H_

// A stream socket whose every wait ends at a deadline: connecting, writing
// and reading. Errors carry the system's words ("Connection refused") or
// "timeout expired", so that callers can put them in libpq's sentences.
#ifndef PLATFORM_POSTGRES_SOCKET_H_
#define PLATFORM_POSTGRES_SOCKET_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace postgres {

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

  // Reads what has arrived, at least one byte, into `into`, waiting for it
  // if need be; 0 when the peer closed the connection.
  base::Result<std::size_t> ReadSome(std::span<char> into, Deadline deadline);

  // Sends `bytes` if the socket takes them at once, ignoring any failure,
  // and closes the socket (for the goodbye message): the bytes and the end
  // of the stream leave in one segment, so the peer wakes once for both.
  void SendAndClose(std::string_view bytes);

  // True when a socket is held.
  bool open() const { return static_cast<bool>(fd_); }

 private:
  Socket(int fd, bool blocking) : fd_(fd), blocking_(blocking) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  base::Error Wait(short events, Deadline deadline);
  // Sets the kernel's timeout `option` (SO_RCVTIMEO or SO_SNDTIMEO) so that
  // a blocking call made now ends before `deadline`; false when the deadline
  // is too near for that, and the call must wait by Wait instead.
  bool Arm(int option, Deadline deadline);

  base::Fd fd_;
  // Calls wait in the kernel, bounded by its timeouts (see Arm); else
  // every call is non-blocking and waits by poll.
  bool blocking_ = false;
  // What the receive timeout was set for: a blocking receive that starts no
  // later than `receiveValidUntil_` ends before `receiveFor_`.
  Deadline receiveFor_ = base::kNoDeadline;
  Deadline receiveValidUntil_ = Deadline::max();
};

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_SOCKET_H_

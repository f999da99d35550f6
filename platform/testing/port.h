// Loopback ports held by a test itself: a fixed one, to show that it is free
// or to make it busy on purpose, and a free one for a peer the test plays.
#ifndef PLATFORM_TESTING_PORT_H_
#define PLATFORM_TESTING_PORT_H_

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace testkit {

// A listening socket on 127.0.0.1:port while this lives, or the reason there is none.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);

  // Empty when the port is held; otherwise the system's reason.
  const std::string& error() const { return error_; }

 private:
  base::Fd socket_;
  std::string error_;
};

// A listening socket on 127.0.0.1 and the port the system chose for it.
struct Listener {
  base::Fd socket;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1 on a free port, with room for `backlog` connections
// waiting to be accepted.
base::Result<Listener> ListenOnFreePort(int backlog = 16);

// What a test says when it finds the port taken by something else.
std::string BusyMessage(std::uint16_t port, const std::string& error);

}  // namespace testkit

#endif  // PLATFORM_TESTING_PORT_H_

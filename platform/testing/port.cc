#include "platform/testing/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testkit {

PortHolder::PortHolder(std::uint16_t port)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Connections of an earlier test may linger in TIME_WAIT; they do not
  // make the port busy.
  const int on = 1;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.get(), 8) != 0) {
    error_ = std::strerror(errno);
  }
}

base::Result<Listener> ListenOnFreePort(int backlog) {
  Listener listener;
  listener.socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.socket) return {{}, base::Error(std::string("socket: ") + std::strerror(errno))};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int fd = listener.socket.get();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return {{}, base::Error(std::string("listen on 127.0.0.1: ") + std::strerror(errno))};
  }
  listener.port = ntohs(address.sin_port);
  return {std::move(listener), {}};
}

std::string BusyMessage(std::uint16_t port, const std::string& error) {
  return "127.0.0.1:" + std::to_string(port) + " is already in use on this machine (" + error +
         "); stop whatever listens there and run the test again";
}

}  // namespace testkit

#include "platform/sql/pg_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace sql::pg {
namespace {

base::Error SystemError(int error) { return base::Error(std::strerror(error)); }

}  // namespace

base::Error Socket::Wait(short events, Deadline deadline) {
  while (true) {
    int timeout = -1;
    if (deadline != base::kNoDeadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - base::DeadlineClock::now());
      if (left.count() <= 0)
        return base::Error(base::ErrorKind::kTimeout, std::string(kTimeoutExpired));
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    pollfd p{fd_.get(), events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return SystemError(errno);
    // n == 0: the loop sees whether the deadline has really passed.
  }
}

base::Result<Socket> Socket::Connect(const sockaddr* address, socklen_t size, Deadline deadline) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Socket(), SystemError(errno)};
  Socket s(fd);
  if (address->sa_family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, address, size) == 0) return {std::move(s), {}};
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    return {Socket(), SystemError(errno)};
  }
  if (auto err = s.Wait(POLLOUT, deadline)) return {Socket(), err};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return {Socket(), SystemError(error)};
  return {std::move(s), {}};
}

base::Error Socket::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto err = Wait(POLLOUT, deadline)) return err;
      continue;
    }
    return SystemError(n < 0 ? errno : EPIPE);
  }
  return {};
}

base::Result<std::size_t> Socket::ReadSome(std::span<char> into, Deadline deadline,
                                           bool waitFirst) {
  if (waitFirst) {
    if (auto err = Wait(POLLIN, deadline)) return {0, err};
  }
  while (true) {
    const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = Wait(POLLIN, deadline)) return {0, err};
      continue;
    }
    return {0, SystemError(errno)};
  }
}

void Socket::SendAndClose(std::string_view bytes) {
  if (!fd_) return;
  // MSG_MORE holds the bytes back; the close that follows at once sends
  // them with the FIN added to the same segment. Neither call blocks.
  (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
  fd_.Reset();
}

}  // namespace sql::pg

#include "platform/postgres/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace postgres {
namespace {

base::Error SystemError(int error) { return base::Error(std::strerror(error)); }

// The kernel's timeouts count in scheduler ticks (up to several
// milliseconds) and round up, so a timeout set from the deadline could end
// after it. Set this much earlier instead, they end before it; the last
// stretch is waited by poll, which is exact to the millisecond.
constexpr auto kKernelLead = std::chrono::milliseconds(1000);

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

bool Socket::Arm(int option, Deadline deadline) {
  timeval tv{};
  if (deadline != base::kNoDeadline) {
    const auto left = std::chrono::floor<std::chrono::microseconds>(
        deadline - base::DeadlineClock::now() - kKernelLead);
    if (left.count() <= 0) return false;
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  }
  return ::setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

base::Result<Socket> Socket::Connect(const sockaddr* address, socklen_t size, Deadline deadline) {
  // Far from the deadline the connect blocks, bounded by the send timeout,
  // which saves waiting for it by poll and asking for its outcome.
  const bool far =
      deadline == base::kNoDeadline || deadline - base::DeadlineClock::now() > kKernelLead;
  const int fd =
      ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | (far ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return {Socket(), SystemError(errno)};
  Socket s(fd, far);
  if (far && deadline != base::kNoDeadline && !s.Arm(SO_SNDTIMEO, deadline)) {
    // Near the deadline after all: every wait by poll.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return {Socket(), SystemError(errno)};
    }
    s.blocking_ = false;
  }
  if (address->sa_family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, address, size) == 0) return {std::move(s), {}};
  // EINPROGRESS on a blocking socket: the send timeout ended the wait.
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
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

base::Result<std::size_t> Socket::ReadSome(std::span<char> into, Deadline deadline) {
  while (true) {
    // A blocking receive when its timeout can be set to end before the
    // deadline (set again only for a new deadline, or when it could now
    // overrun); near the deadline a non-blocking one and poll, whose
    // timeout is exact to the millisecond.
    bool block = false;
    if (blocking_) {
      const auto now = base::DeadlineClock::now();
      if (deadline == receiveFor_ && now <= receiveValidUntil_) {
        block = true;
      } else if (Arm(SO_RCVTIMEO, deadline)) {
        block = true;
        receiveFor_ = deadline;
        receiveValidUntil_ =
            deadline == base::kNoDeadline ? Deadline::max() : now + kKernelLead / 2;
      }
    }
    const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), block ? 0 : MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Blocking: the timeout ended the wait early on purpose; the loop
      // finds the deadline near and waits the rest by poll.
      if (!block) {
        if (auto err = Wait(POLLIN, deadline)) return {0, err};
      }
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

}  // namespace postgres

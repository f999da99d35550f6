// The test cluster (scripts/pg-cluster, which scripts/run serves the site
// from too) holds port 5432 on both loopback addresses, so that no other
// local user can take the one it would leave free and answer for
// "localhost" there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "platform/testing/cluster.h"

namespace e2e {
namespace {

// The errno of binding `ip` port 5432 (0 when it could be bound).
int BindError(const std::string& ip) {
  const bool v6 = ip.find(':') != std::string::npos;
  const base::Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5432);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    size = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(5432);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    size = sizeof(sockaddr_in);
  }
  const int one = 1;
  // What a squatter would try: address reuse, and sharing the port.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return errno;
  if (::listen(fd.get(), 1) != 0) return errno;
  return 0;
}

// BindError as an unprivileged user: as "nobody" in a child process when
// this one is root, else in this one.
int UnprivilegedBindError(const std::string& ip) {
  if (::geteuid() != 0) return BindError(ip);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(BindError(ip));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LoopbackTest, NoOtherLocalUserCanTakeEitherLoopbackAddressOfTheDatabase) {
  if (auto why = testkit::NoCluster()) GTEST_SKIP() << *why;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    const int err = UnprivilegedBindError(ip);
    EXPECT_EQ(err, EADDRINUSE) << ip << ": "
                               << (err == 0  ? "a local user could listen there for \"localhost\""
                                   : err > 0 ? std::strerror(err)
                                             : "the probe did not run");
  }
}

}  // namespace
}  // namespace e2e

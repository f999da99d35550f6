// Accept failures over a real listener: running out of file descriptors is
// retried with a growing wait, and a listener that breaks for good ends Serve.
// Runs as a program of its own, as it lowers the process's descriptor limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "platform/http/accept_backoff.h"
#include "platform/http/http.h"
#include "platform/http/test_support.h"
#include "platform/testing/http_client.h"

namespace http {
namespace {

using testing::TestServer;
using testkit::RawClient;

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecond) {
  AcceptBackoff backoff;
  std::vector<std::string> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(FormatWait(backoff.Next()));
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
  backoff.Reset();
  EXPECT_EQ(FormatWait(backoff.Next()), "5ms");
}

// Standard error goes to a pipe while this lives.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved_.Reset(::dup(STDERR_FILENO));
    const base::Fd write_end(fds[1]);
    ::dup2(write_end.get(), STDERR_FILENO);
    read_fd_.Reset(fds[0]);
  }
  ~StderrCapture() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
  }

  // The next line written, without its line feed; empty after kGuard.
  std::string NextLine() { return NextLine(testkit::kGuard); }

  // The lines written so far and not yet read.
  std::vector<std::string> Drain() {
    std::vector<std::string> lines;
    for (std::string line; !(line = NextLine(std::chrono::milliseconds(0))).empty();) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string NextLine(std::chrono::milliseconds guard) {
    while (true) {
      std::size_t end = text_.find('\n');
      if (end != std::string::npos) {
        std::string line = text_.substr(0, end);
        text_.erase(0, end + 1);
        return line;
      }
      pollfd p{read_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(read_fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      text_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  base::Fd saved_;
  base::Fd read_fd_;
  std::string text_;
};

// Takes every free file descriptor of the process, under a lowered limit;
// gives them all back, and the old limit, when it goes.
class DescriptorHog {
 public:
  explicit DescriptorHog(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorHog() {
    Release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Takes descriptors until none is left; returns how many it took.
  std::size_t TakeAll() {
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) taken_.emplace_back(fd);
    return taken_.size();
  }

  // Gives one back, so the next descriptor the test opens can exist.
  void GiveOne() { taken_.pop_back(); }

  void Release() { taken_.clear(); }

 private:
  rlimit saved_{};
  std::vector<base::Fd> taken_;
};

std::string AcceptError(std::uint16_t port, std::string_view wait) {
  return "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
         ": too many open files; retrying in " + std::string(wait);
}

ServerOptions OneIoThread() {
  ServerOptions options = testing::TestOptions();
  options.io_threads = 1;
  return options;
}

Dispatch Ok(const Request&) {
  Response w;
  w.body = "ok";
  return {std::move(w), {}};
}

TEST(AcceptRetry, OutOfDescriptorsIsLoggedAndRetriedWithAGrowingWait) {
#ifdef WEB_SANITIZED_BUILD
  // The sanitizer runtimes open a pipe for each new type they check; with no
  // descriptor left they report every such check as a fault of their own.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  StderrCapture log;
  TestServer server(OneIoThread(), Ok);
  ASSERT_FALSE(server.listen_error()) << server.listen_error().message();
  std::uint16_t port = server.port();
  // Every client stays open to the end: a connection the server closed
  // meanwhile would hand it a descriptor while the test holds all others.
  // Once the first has been answered, the server's threads are all running.
  std::vector<RawClient> clients(3);
  ASSERT_FALSE(clients[0].Connect(port));
  ASSERT_FALSE(clients[0].Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_FALSE(clients[0].ReadResponse().err);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawClient& client = clients[round];
    {
      DescriptorHog hog(256);
      ASSERT_GT(hog.TakeAll(), 0u);
      hog.GiveOne();
      // The connection completes in the kernel; the server finds no
      // descriptor to accept it with.
      ASSERT_FALSE(client.Connect(port));
      EXPECT_EQ(log.NextLine(), AcceptError(port, "5ms"));
      EXPECT_EQ(log.NextLine(), AcceptError(port, "10ms"));
      EXPECT_EQ(log.NextLine(), AcceptError(port, "20ms"));
    }
    // With descriptors back, a retry accepts the waiting connection, and the
    // wait starts again from 5 ms in the next round.
    ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, "ok");
    // A slow test thread may have let more retries fail before it gave the
    // descriptors back; they go on doubling.
    std::string wait = "40ms";
    for (const std::string& line : log.Drain()) {
      EXPECT_EQ(line, AcceptError(port, wait));
      wait = wait == "40ms" ? "80ms" : wait == "80ms" ? "160ms" : "320ms";
    }
  }
}

// The listening socket of this process bound to the port.
int FindListener(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t opt_len = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST(AcceptRetry, ListenerThatFailsForGoodEndsServeWithTheError) {
  Server server(OneIoThread(), Ok);
  ASSERT_FALSE(server.Listen());
  std::uint16_t port = server.port();
  int listener = FindListener(port);
  ASSERT_GE(listener, 0);
  // Shutting a listening socket down makes every accept fail with EINVAL.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  base::Error err = server.Serve();
  EXPECT_EQ(err.message(), "accept tcp 127.0.0.1:" + std::to_string(port) + ": invalid argument");
}

}  // namespace
}  // namespace http

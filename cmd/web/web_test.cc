// The real `web` binary, started as a child process on the fixed port 8080.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/fd.h"
#include "platform/router/test_client.h"

extern char** environ;

namespace {

constexpr std::uint16_t kPort = 8080;

// Only against hanging forever; nothing here measures time.
constexpr auto kGuard = std::chrono::seconds(60);

// A listening socket on 127.0.0.1:8080, or the reason there is none.
class PortHolder {
 public:
  PortHolder() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Connections of an earlier test may linger in TIME_WAIT; they do not
    // make the port busy.
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 8) != 0) {
      error_ = std::strerror(errno);
    }
  }
  // Empty when the port is held.
  const std::string& error() const { return error_; }

 private:
  base::Fd socket_;
  std::string error_;
};

std::string BusyMessage(const std::string& error) {
  return "127.0.0.1:8080 is already in use on this machine (" + error +
         "); stop whatever listens there and run the test again";
}

// The web binary as a child process, its standard error on a pipe. Killed
// and reaped on every way out of the test.
class WebProcess {
 public:
  WebProcess() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    stderr_.Reset(pipe_fds[0]);
    base::Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    char* argv[] = {const_cast<char*>(WEB_BINARY), nullptr};
    const int rc = ::posix_spawn(&pid_, WEB_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("posix_spawn " WEB_BINARY ": ") + std::strerror(rc);
    }
  }

  ~WebProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  const std::string& error() const { return error_; }

  // Sends the signal to the process; false when it has already been reaped.
  bool Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // True once the process has ended; then `status` holds its wait status.
  bool Ended(int& status) {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Waits for the end of the process; false if the guard time ran out.
  bool Wait(int& status) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!Ended(status)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Everything written to standard error; call after the process ended.
  std::string Stderr() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  base::Fd stderr_;
  std::string error_;
};

TEST(WebBinaryTest, PortTakenGivesOneFatalLineAndStatusOne) {
  PortHolder holder;
  ASSERT_EQ(holder.error(), "") << BusyMessage(holder.error());

  WebProcess web;
  ASSERT_EQ(web.error(), "");
  int status = 0;
  ASSERT_TRUE(web.Wait(status)) << "web kept running although 8080 was taken";
  const std::string err = web.Stderr();

  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ", stderr: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  ASSERT_TRUE(err.ends_with('\n')) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const std::string line = err.substr(0, err.size() - 1);
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)")) << line;
}

TEST(WebBinaryTest, ServesTheSiteRoutesOn8080) {
  {
    PortHolder probe;
    ASSERT_EQ(probe.error(), "") << BusyMessage(probe.error());
  }
  WebProcess web;
  ASSERT_EQ(web.error(), "");
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  int status = 0;
  while (!router::testing::Accepting(kPort)) {
    ASSERT_FALSE(web.Ended(status))
        << "web ended with wait status " << status << ": " << web.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "web never accepted on 8080";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto fetch = [](std::string_view target) {
    return router::testing::Fetch(kPort, "GET " + std::string(target) +
                                             " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                             "Connection: close\r\n\r\n");
  };

  // The home route answers with whatever its handler does, never the router's 404 or 301.
  auto [home, home_err] = fetch("/");
  ASSERT_FALSE(home_err) << home_err.message();
  EXPECT_NE(home.status, 404) << home.body;
  EXPECT_NE(home.status, 301) << home.body;
  EXPECT_GE(home.status, 200) << home.head;

  auto [moved, moved_err] = fetch("/a/../12/title?x=1");
  ASSERT_FALSE(moved_err) << moved_err.message();
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/12/title?x=1");

  auto [missing, missing_err] = fetch("/index.html");
  ASSERT_FALSE(missing_err) << missing_err.message();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");

  EXPECT_FALSE(web.Ended(status)) << "web ended while serving: " << web.Stderr();
}

// A stop asked for by SIGTERM is no failure: status 0 and no fatal line.
TEST(WebBinaryTest, SigtermEndsWithStatusZero) {
  {
    PortHolder probe;
    ASSERT_EQ(probe.error(), "") << BusyMessage(probe.error());
  }
  WebProcess web;
  ASSERT_EQ(web.error(), "");
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  int status = 0;
  while (!router::testing::Accepting(kPort)) {
    ASSERT_FALSE(web.Ended(status))
        << "web ended with wait status " << status << ": " << web.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "web never accepted on 8080";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An answer shows that serving, and with it the handling of signals, has begun.
  auto [missing, missing_err] = router::testing::Fetch(
      kPort, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  ASSERT_FALSE(missing_err) << missing_err.message();
  EXPECT_EQ(missing.status, 404);
  ASSERT_TRUE(web.Signal(SIGTERM));
  ASSERT_TRUE(web.Wait(status)) << "web kept running after SIGTERM";
  const std::string err = web.Stderr();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ", stderr: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
}

}  // namespace

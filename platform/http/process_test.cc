// The server as a process of its own, forked from the test: its descriptor
// limit, its signals and its standard error are the child's, so the test
// can set them without touching its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "platform/http/http.h"
#include "platform/http/test_support.h"
#include "platform/testing/http_client.h"

namespace http {
namespace {

using testkit::kGuard;
using testkit::RawClient;
using namespace std::chrono_literals;

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// Reads exactly `size` bytes from `fd`, waiting at most the guard; false otherwise.
bool ReadExactly(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard.count())) <= 0) return false;
    ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the child reports once it listens.
struct Ready {
  std::uint16_t port = 0;
  std::size_t max_connections = 0;
};

// How the child is set up before it serves.
struct ChildSetup {
  rlim_t soft_descriptors = 0;  // non-zero: the soft and hard descriptor limits
  rlim_t hard_descriptors = 0;
  bool dead_stderr = false;  // standard error is a pipe whose reader has gone
};

// A server in a forked child that stops gracefully on SIGTERM. The child is
// killed and reaped on every way out of the test.
class ServerProcess {
 public:
  ServerProcess(ServerOptions options, Dispatcher dispatcher, ChildSetup setup) {
    int ready_fds[2];
    if (::pipe(ready_fds) != 0) return;
    base::Fd ready_read(ready_fds[0]);
    base::Fd ready_write(ready_fds[1]);
    int dead_fds[2] = {-1, -1};
    if (setup.dead_stderr && ::pipe(dead_fds) != 0) return;
    base::Fd dead_read(dead_fds[0]);
    base::Fd dead_write(dead_fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ready_read.Reset();
      if (setup.dead_stderr) {
        dead_read.Reset();
        ::dup2(dead_write.get(), STDERR_FILENO);
        dead_write.Reset();
      }
      _exit(RunChild(std::move(options), std::move(dispatcher), setup, ready_write.Release()));
    }
    ready_write.Reset();
    dead_read.Reset();
    dead_write.Reset();
    if (pid_ > 0 && !ReadExactly(ready_read.get(), &ready_, sizeof ready_)) ready_ = {};
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Zero when the child did not come up.
  const Ready& ready() const { return ready_; }

  void Signal(int signal) { ::kill(pid_, signal); }

  // The child's wait status once it has ended, within the guard; -1 otherwise.
  int Wait() {
    for (auto end = std::chrono::steady_clock::now() + kGuard;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
    }
    return -1;
  }

 private:
  static int RunChild(ServerOptions options, Dispatcher dispatcher, ChildSetup setup,
                      int ready_fd) {
    if (setup.soft_descriptors != 0) {
      rlimit limit{setup.soft_descriptors, setup.hard_descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    }
    if (PrepareProcess()) return 3;
    options.stop_on_signals = true;
    Server server(std::move(options), std::move(dispatcher));
    if (server.Listen()) return 4;
    Ready ready{server.port(), server.max_connections()};
    if (::write(ready_fd, &ready, sizeof ready) != sizeof ready) return 5;
    ::close(ready_fd);
    return server.Serve() ? 1 : 0;
  }

  pid_t pid_ = -1;
  Ready ready_;
};

// Work that needs descriptors of its own, as a page handler does for its
// database connection: without them it answers 500.
Dispatch DescriptorHungryWork(const Request&) {
  return {std::nullopt, [](const Request&, Response& w) {
            const base::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const base::Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            w.body = socket && file ? "ok" : std::string("failed: ") + std::strerror(errno);
            if (!socket || !file) w.status = 500;
          }};
}

// Under a limit of 64 descriptors, more keep-alive clients than it allows:
// the soft limit is raised to the hard one, clients beyond what the reserve
// leaves wait to be accepted, idle ones make room for them, and every page
// gets its descriptors. The back-off lines go to a standard error nobody
// reads, which must not end the process.
TEST(ServerProcessTest, DescriptorLimitLeavesHandlersTheirDescriptors) {
  ServerOptions options = testing::TestOptions();
  ServerProcess child(options, DescriptorHungryWork,
                      {.soft_descriptors = 32, .hard_descriptors = 64, .dead_stderr = true});
  ASSERT_NE(child.ready().port, 0);
  // The limit in force is the hard one: 32 descriptors would leave no room
  // beside the reserve for 4 workers and 2 I/O threads.
  EXPECT_GT(child.ready().max_connections, 1u);
  EXPECT_LT(child.ready().max_connections, 64u);

  std::vector<RawClient> clients(100);
  for (RawClient& client : clients) {
    ASSERT_FALSE(client.Connect(child.ready().port));
    ASSERT_FALSE(client.Send(Get("/")));
  }
  int served = 0;
  for (RawClient& client : clients) {
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message() << " after " << served << " answers";
    EXPECT_EQ(response.status, 200) << response.body;
    ++served;
  }
  EXPECT_EQ(served, 100);

  child.Signal(SIGTERM);
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class WaitingClientsTest : public ::testing::TestWithParam<int> {};

// With every connection the limit allows open and idle, each client that
// then waits to be accepted closes one idle connection, the one that has
// waited longest for its next request, and no more: the others still
// answer once every waiting client has been served.
TEST_P(WaitingClientsTest, EachClosesOnlyTheLongestIdleConnection) {
  Dispatcher answer = [](const Request&) {
    Response w;
    w.body = "ok";
    return Dispatch{std::move(w), {}};
  };
  ServerProcess child(testing::TestOptions(), answer,
                      {.soft_descriptors = 48, .hard_descriptors = 48, .dead_stderr = true});
  const std::uint16_t port = child.ready().port;
  ASSERT_NE(port, 0);
  const std::size_t limit = child.ready().max_connections;
  const auto waiting = static_cast<std::size_t>(GetParam());
  ASSERT_GT(limit, waiting + 1) << "the reserve leaves too few connections for the test";

  std::vector<RawClient> idle(limit);
  for (RawClient& client : idle) {
    ASSERT_FALSE(client.Connect(port));
    ASSERT_FALSE(client.Send(Get("/")));
    ASSERT_FALSE(client.ReadResponse().err);
  }
  // One after another, so that each finds the others idle and the one
  // before it served.
  std::vector<RawClient> late(waiting);
  for (RawClient& client : late) {
    ASSERT_FALSE(client.Connect(port));
    ASSERT_FALSE(client.Send(Get("/")));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, "ok");
  }

  std::vector<bool> closed;
  for (RawClient& client : idle) {
    closed.push_back(client.Send(Get("/")) || client.ReadResponse().err);
  }
  std::vector<bool> expected(limit, false);
  std::fill_n(expected.begin(), waiting, true);
  EXPECT_EQ(closed, expected);
}

INSTANTIATE_TEST_SUITE_P(AtTheDescriptorLimit, WaitingClientsTest, ::testing::Values(1, 3));

// SIGTERM with a request in hand: the listener closes, the idle connection
// is closed, the slow handler finishes and its answer is written, and the
// process exits with status 0.
TEST(ServerProcessTest, SigtermLetsTheRequestInHandFinish) {
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  Dispatcher dispatcher = [&started](const Request& req) {
    if (req.path != "/slow") return Dispatch{Response{}, {}};
    return Dispatch{std::nullopt, [&started](const Request&, Response& w) {
                      (void)!::write(started[1], "s", 1);
                      std::this_thread::sleep_for(300ms);
                      w.body = "done";
                    }};
  };
  ServerProcess child(testing::TestOptions(), dispatcher, {});
  ::close(started[1]);
  ASSERT_NE(child.ready().port, 0);

  RawClient idle;
  ASSERT_FALSE(idle.Connect(child.ready().port));
  ASSERT_FALSE(idle.Send(Get("/")));
  auto [first, first_err] = idle.ReadResponse();
  ASSERT_FALSE(first_err) << first_err.message();
  RawClient slow;
  ASSERT_FALSE(slow.Connect(child.ready().port));
  ASSERT_FALSE(slow.Send(Get("/slow")));
  char byte;
  ASSERT_TRUE(ReadExactly(started[0], &byte, 1));
  ::close(started[0]);

  child.Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedWithin(kGuard));
  RawClient late;
  EXPECT_TRUE(late.Connect(child.ready().port)) << "a connection accepted after SIGTERM";
  auto [response, err] = slow.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_EQ(slow.ReadToEnd(), "");
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Connects until the listener refuses, which shows that the first stop
// signal has been handled; false if it still accepts after the guard.
bool ListenerCloses(std::uint16_t port) {
  for (auto end = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    RawClient probe;
    if (probe.Connect(port)) return true;
  }
  return false;
}

struct SignalPair {
  int first;
  int second;
};

void PrintTo(const SignalPair& pair, std::ostream* out) {
  *out << sigabbrev_np(pair.first) << " then " << sigabbrev_np(pair.second);
}

class SecondSignalTest : public ::testing::TestWithParam<SignalPair> {};

// A handler that never returns by itself, as one blocked on a database that
// does not answer: the first signal waits for it, the second ends the
// process anyway, with status 0, and the client's connection with it.
TEST_P(SecondSignalTest, EndsTheProcessWithAHandlerStillBlocked) {
  int started[2];
  int never[2];  // nothing is ever written here, so a read blocks for good
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(never), 0);
  const base::Fd started_read(started[0]), never_read(never[0]), never_write(never[1]);
  Dispatcher dispatcher = [&](const Request&) {
    return Dispatch{std::nullopt, [&](const Request&, Response& w) {
                      (void)!::write(started[1], "s", 1);
                      char byte;
                      (void)!::read(never[0], &byte, 1);
                      w.body = "released";
                    }};
  };
  ServerProcess child(testing::TestOptions(), dispatcher, {});
  ::close(started[1]);
  ASSERT_NE(child.ready().port, 0);

  RawClient blocked;
  ASSERT_FALSE(blocked.Connect(child.ready().port));
  ASSERT_FALSE(blocked.Send(Get("/")));
  char byte;
  ASSERT_TRUE(ReadExactly(started_read.get(), &byte, 1));

  child.Signal(GetParam().first);
  ASSERT_TRUE(ListenerCloses(child.ready().port));
  child.Signal(GetParam().second);
  int status = child.Wait();
  ASSERT_NE(status, -1) << "the process still waits for its handler";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(blocked.ReadToEnd(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalTest,
                         ::testing::Values(SignalPair{SIGTERM, SIGINT}, SignalPair{SIGINT, SIGINT},
                                           SignalPair{SIGTERM, SIGTERM}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                  sigabbrev_np(info.param.second);
                         });

}  // namespace
}  // namespace http

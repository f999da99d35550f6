// The real `web` binary, started as a child process on the fixed port 8080.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/testing/cluster.h"
#include "platform/testing/http_client.h"
#include "platform/testing/port.h"
#include "platform/testing/process.h"

namespace {

constexpr std::uint16_t kPort = 8080;

// Only against hanging forever; nothing here measures time.
constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(60);

// The web binary as a child process, its standard error on a pipe.
testkit::ProcessOptions WebOptions() {
  testkit::ProcessOptions options;
  options.binary = WEB_BINARY;
  options.workdir = WEB_REPO_ROOT;
  options.capture_stderr = true;
  return options;
}

// Starts the web binary once 8080 is free, and waits until it accepts there.
void StartServing(std::optional<testkit::ServerProcess>& web) {
  {
    testkit::PortHolder probe(kPort);
    ASSERT_EQ(probe.error(), "") << testkit::BusyMessage(kPort, probe.error());
  }
  web.emplace(WebOptions());
  ASSERT_EQ(web->error(), "");
  int status = 0;
  const base::Error started = web->WaitAccepting(kPort, kGuard, status);
  ASSERT_FALSE(started) << "web never accepted on 8080: " << started.message()
                        << (web->Ended(status) ? ": " + web->Stderr() : "");
}

TEST(WebBinaryTest, PortTakenGivesOneFatalLineAndStatusOne) {
  testkit::PortHolder holder(kPort);
  ASSERT_EQ(holder.error(), "") << testkit::BusyMessage(kPort, holder.error());

  testkit::ServerProcess web(WebOptions());
  ASSERT_EQ(web.error(), "");
  int status = 0;
  ASSERT_TRUE(web.Wait(status, kGuard)) << "web kept running although 8080 was taken";
  const std::string err = web.Stderr();

  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ", stderr: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  ASSERT_TRUE(err.ends_with('\n')) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const std::string line = err.substr(0, err.size() - 1);
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)")) << line;
}

TEST(WebBinaryTest, ServesTheSiteRoutesOn8080) {
  std::optional<testkit::ServerProcess> web;
  ASSERT_NO_FATAL_FAILURE(StartServing(web));
  int status = 0;

  auto fetch = [](std::string_view target) {
    return testkit::Fetch(kPort, "GET " + std::string(target) +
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

  EXPECT_FALSE(web->Ended(status)) << "web ended while serving: " << web->Stderr();
}

// A stop asked for by SIGTERM is no failure: status 0 and no fatal line.
TEST(WebBinaryTest, SigtermEndsWithStatusZero) {
  std::optional<testkit::ServerProcess> web;
  ASSERT_NO_FATAL_FAILURE(StartServing(web));
  int status = 0;
  // An answer shows that serving, and with it the handling of signals, has begun.
  auto [missing, missing_err] = testkit::Fetch(
      kPort, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  ASSERT_FALSE(missing_err) << missing_err.message();
  EXPECT_EQ(missing.status, 404);
  ASSERT_TRUE(web->Signal(SIGTERM));
  ASSERT_TRUE(web->Wait(status, kGuard)) << "web kept running after SIGTERM";
  const std::string err = web->Stderr();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ", stderr: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
}

// A database on 127.0.0.2:5432 that accepts connections and never answers;
// PGHOSTADDR sends the site's pages there, beside the test cluster on
// 127.0.0.1.
class SilentDatabase {
 public:
  SilentDatabase() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5432);
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      listener_.Reset();
    }
  }

  static constexpr const char* kAddress = "127.0.0.2";

  bool listening() const { return static_cast<bool>(listener_); }

  // Takes the next connection; false if none comes within the guard.
  bool Accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard.count())) != 1) return false;
    accepted_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(accepted_.back());
  }

 private:
  base::Fd listener_;
  std::vector<base::Fd> accepted_;
};

// SIGTERM waits for the page in hand; a second signal ends the process even
// though that page's handler is still waiting for the database, long before
// that wait would end by itself: 14 seconds after the request head, one
// before the page's 15-second write limit.
TEST(WebBinaryTest, ASecondSignalEndsTheProcessWhileAPageWaitsForTheDatabase) {
  SilentDatabase db;
  ASSERT_TRUE(db.listening()) << "cannot listen on " << SilentDatabase::kAddress << ":5432";
  const testkit::ScopedEnv hostaddr("PGHOSTADDR", SilentDatabase::kAddress);
  const testkit::ScopedEnv connect_timeout("PGCONNECT_TIMEOUT", std::nullopt);
  std::optional<testkit::ServerProcess> web;
  ASSERT_NO_FATAL_FAILURE(StartServing(web));

  testkit::RawClient page;
  ASSERT_FALSE(page.Connect(kPort));
  ASSERT_FALSE(page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
  // A second before the handler's wait ends, which would end the process too.
  const auto released = std::chrono::steady_clock::now() + std::chrono::seconds(13);
  ASSERT_TRUE(db.Accept()) << "the page never connected to the database";

  ASSERT_TRUE(web->Signal(SIGTERM));
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !testkit::Accepting(kPort);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(refused) << "web still accepts after SIGTERM";
  ASSERT_TRUE(web->Signal(SIGINT));
  int status = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      released - std::chrono::steady_clock::now());
  ASSERT_TRUE(web->Wait(status, std::max(left, std::chrono::milliseconds(0))))
      << "web waited for the page's handler after the second signal";
  const std::string err = web->Stderr();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ", stderr: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(page.ReadToEnd(), "");
}

}  // namespace

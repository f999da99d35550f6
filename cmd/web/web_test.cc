// The real `web` binary, started as a child process on the fixed port 8080.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.h"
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

}  // namespace

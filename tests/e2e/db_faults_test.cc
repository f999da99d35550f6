// The real binary when the database fails under it: restarted between two
// pages, a page's connection killed while its query runs, and every server
// process stopped dead.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/cluster.h"
#include "platform/testing/http_client.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class DatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::NoCluster()) GTEST_SKIP() << *why;
    ASSERT_TRUE(db_.connected()) << db_.error();
    db_.Exec("truncate articles restart identity");
    id_ = db_.Exec(
                 "insert into articles (title, content, slug, original_url, source_id, "
                 "created_at) values ('Vijest', 'Dovoljno dug sadrzaj.', 'vijest', "
                 "'https://example.ba/v', 1, now()) returning id")
              .at(0);
  }
  void TearDown() override {
    if (db_.connected()) db_.Exec("truncate articles restart identity");
  }

  Database db_;
  std::string id_;
};

TEST_F(DatabaseFaultTest, AServerRestartedBetweenTwoPagesServesTheNextPage) {
  WebProcess web(WEB_BINARY, WEB_REPO_ROOT, "/dev/null");
  ASSERT_TRUE(web.ready()) << web.error();
  EXPECT_EQ(Get("/" + id_ + "/vijest").status, 200);
  {
    testkit::StoppedCluster stopped;
    ASSERT_TRUE(stopped.stopped());
  }
  db_.Reset();
  const Reply after = Get("/" + id_ + "/vijest");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find("Vijest"), std::string::npos);
}

TEST_F(DatabaseFaultTest, APageWhoseConnectionIsKilledMidQueryAnswers500AndTheNextOne200) {
  testkit::ScopedEnv name("PGAPPNAME", "e2e-killed-page");
  WebProcess web(WEB_BINARY, WEB_REPO_ROOT, "/dev/null");
  ASSERT_TRUE(web.ready()) << web.error();
  // The page's query waits for this lock until its backend is terminated.
  db_.Exec("begin");
  db_.Exec("lock table articles in access exclusive mode");
  auto page = std::async(std::launch::async, [&] { return Get("/"); });
  std::string killed = "false";
  for (int i = 0; i < 500 && killed != "true"; ++i) {
    // Inside the transaction the activity view would show its first snapshot again.
    db_.Exec("select pg_stat_clear_snapshot()");
    const auto r = db_.Exec(
        "select coalesce(bool_or(pg_terminate_backend(pid)), false)::text from pg_stat_activity "
        "where application_name = 'e2e-killed-page' and wait_event_type = 'Lock'");
    killed = r.empty() ? "false" : r[0];
    if (killed != "true") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  db_.Exec("rollback");
  ASSERT_EQ(killed, "true") << "the page's query never waited for the lock";
  const Reply r = page.get();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("FATAL:  terminating connection due to administrator command"),
            std::string::npos)
      << r.body;
  const Reply next = Get("/");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find("Vijest"), std::string::npos);
}

// Every process of the test cluster stopped by SIGSTOP while this lives, as
// a database host that hangs would leave them: connections are still
// accepted by the kernel, but nothing answers.
class FrozenCluster {
 public:
  FrozenCluster() {
    std::ifstream pidFile(std::string(std::getenv("WEB_TEST_PG_CLUSTER")) + "/data/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    if (postmaster <= 0) return;
    pids_.push_back(postmaster);
    for (pid_t child : ChildrenOf(postmaster)) pids_.push_back(child);
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~FrozenCluster() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  FrozenCluster(const FrozenCluster&) = delete;
  FrozenCluster& operator=(const FrozenCluster&) = delete;

  bool frozen() const { return !pids_.empty(); }

 private:
  static std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // /proc/PID/stat: pid (comm) state ppid ...; comm may hold blanks.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      pid_t ppid = 0;
      std::istringstream(line.substr(close + 1)) >> state >> ppid;
      if (ppid == parent) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
  }

  std::vector<pid_t> pids_;
};

// The page's database waits end before the 15-second write limit, so the
// 500 with the driver's timeout text still reaches the client rather than a
// connection closed without an answer.
TEST_F(DatabaseFaultTest, ADatabaseThatStopsDeadGetsThePageA500InTime) {
  WebProcess web(WEB_BINARY, WEB_REPO_ROOT, "/dev/null");
  ASSERT_TRUE(web.ready()) << web.error();
  FrozenCluster frozen;
  ASSERT_TRUE(frozen.frozen()) << "no postmaster to stop";
  testkit::RawClient client;
  ASSERT_FALSE(client.Connect(8080));
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // Generous: the write limit itself is 15 s.
  auto [raw, err] = client.ReadUntilClosed(std::chrono::seconds(40));
  ASSERT_FALSE(err) << err.message();
  auto [reply, parseErr] = testkit::ParseResponse(raw);
  ASSERT_FALSE(parseErr) << "no response, only: \"" << raw << "\"";
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("failed: timeout expired"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace e2e

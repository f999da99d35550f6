// The real binary when the database fails under it: restarted between two
// pages, and a page's connection killed while its query runs.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/cluster.h"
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

}  // namespace
}  // namespace e2e

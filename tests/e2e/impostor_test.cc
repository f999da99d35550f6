// The real binary where "localhost" resolves to ::1 first, as Debian's stock
// /etc/hosts has it, and something else than the site's database answers
// there: a local user's impostor on [::1]:5432, or a server that accepts
// and never answers. The test makes its own network and mount namespaces
// (so it needs root), with a hosts file of its own over /etc/hosts.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "platform/postgres/testing/fake_server.h"
#include "platform/testing/cluster.h"
#include "platform/testing/http_client.h"
#include "platform/testing/process.h"

namespace e2e {
namespace {

using namespace postgres::test;

const std::string kPassword = "impostor-test secret";
const std::string kScript = "<script>alert('impostor')</script>";

// Moves this process into network and mount namespaces of its own, with
// loopback up and a hosts file that names ::1 first; why not, or empty.
std::string Isolate() {
  if (::geteuid() != 0) {
    return "needs root, to make private network and mount namespaces (scripts/test runs as "
           "root)";
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  const std::string hosts = "/tmp/web-impostor-hosts." + std::to_string(::getpid());
  std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
  const int bound = ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
  const int error = errno;
  ::unlink(hosts.c_str());
  if (bound != 0) return std::string("bind-mount over /etc/hosts: ") + std::strerror(error);
  const base::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &lo) != 0) return "cannot read the flags of lo";
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) return "cannot bring lo up";
  return "";
}

// What the site sent a fake server, after its start-up message.
class Seen {
 public:
  void Add(const std::string& message) {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
  }
  bool HoldsThePassword() {
    std::lock_guard lock(mu_);
    for (const std::string& m : messages_) {
      if (m.find(kPassword) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // the fake server writes from its own thread
  std::vector<std::string> messages_;
};

// The home page's answer from a fake database: one article whose content is
// a script, which the page would carry as it is.
std::string ScriptArticle() {
  std::string columns = Be16(7);
  for (const char* name :
       {"id", "title", "content", "slug", "original_url", "source_id", "created_at"}) {
    columns += Z(name) + std::string(16, '\0') + Be16(0);
  }
  std::string row = Be16(7);
  for (const std::string& value : {std::string("1"), std::string("Vijest"), kScript,
                                   std::string("vijest"), std::string("https://example.ba/"),
                                   std::string("1"), std::string("2021-03-09 10:00:00+00")}) {
    row += Be32(static_cast<std::uint32_t>(value.size())) + value;
  }
  return Msg('1', "") + Msg('2', "") + Msg('T', columns) + Msg('D', row) + Msg('C', Z("SELECT 1")) +
         Ready();
}

// The site as shipped, with the test's password and `requireAuth` as
// PGREQUIREAUTH (unset when empty).
class Site {
 public:
  explicit Site(const std::string& requireAuth)
      : password_("DB_PASSWORD", kPassword),
        requireAuth_("PGREQUIREAUTH",
                     requireAuth.empty() ? std::nullopt : std::optional<std::string>(requireAuth)) {
    process_.emplace(testkit::ProcessOptions{
        .binary = WEB_BINARY, .workdir = WEB_REPO_ROOT, .stdout_file = "/dev/null"});
    int status = 0;
    if (auto err = process_->WaitAccepting(8080, std::chrono::seconds(30), status)) {
      error_ = err.message();
    }
  }
  const std::string& error() const { return error_; }

  // The home page, read until the site closes the connection.
  testkit::Response Home() {
    testkit::RawClient client;
    if (client.Connect(8080)) return {};
    if (client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
    // Generous: the write limit itself is 15 s.
    auto [raw, err] = client.ReadUntilClosed(std::chrono::seconds(40));
    if (err) return {};
    auto [reply, parseErr] = testkit::ParseResponse(raw);
    return parseErr ? testkit::Response{} : reply;
  }

 private:
  testkit::ScopedEnv password_;
  testkit::ScopedEnv requireAuth_;
  std::optional<testkit::ServerProcess> process_;
  std::string error_;
};

class ImpostorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { why_ = new std::string(Isolate()); }
  static void TearDownTestSuite() { delete why_; }
  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << *why_;
  }
  static std::string* why_;
};

std::string* ImpostorTest::why_ = nullptr;

struct Impostor {
  const char* name;
  std::function<void(Peer&, Seen&)> play;  // after the start-up message
  // The site's error with PGREQUIREAUTH=scram-sha-256, as shipped, and
  // without it (empty: the case is run with it only).
  std::string wantShipped;
  std::string wantUnset;
};

// The next message from the site, noted.
void Next(Peer& p, Seen& seen) {
  auto [type, body] = p.Message();
  seen.Add(std::string(1, type) + body);
}

TEST_F(ImpostorTest, AnImpostorOnTheOtherLoopbackAddressGetsNoPasswordAndServesNoPage) {
  const std::string required = "authentication method requirement \"scram-sha-256\" failed: ";
  const Impostor impostors[] = {
      {"asks for the password in clear",
       [](Peer& p, Seen& seen) {
         p.Send(Auth(3));
         Next(p, seen);
       },
       required + "server requested a cleartext password", ""},
      {"lets the site in unasked and sends a script as an article",
       [](Peer& p, Seen& seen) {
         p.Send(Welcome());
         Next(p, seen);
         p.Send(ScriptArticle());
       },
       required + "server did not complete authentication", ""},
      {"begins SCRAM, then asks for the password in clear",
       [](Peer& p, Seen& seen) {
         p.Send(SaslOffer());
         Next(p, seen);
         p.Send(Auth(3));
         Next(p, seen);
       },
       required + "server requested a cleartext password",
       "the server asked for a cleartext password in the middle of the exchange"},
      {"begins SCRAM, then lets the site in unproven with a script as an article",
       [](Peer& p, Seen& seen) {
         p.Send(SaslOffer());
         Next(p, seen);
         p.Send(Welcome());
         Next(p, seen);
         p.Send(ScriptArticle());
       },
       required + "server did not complete authentication",
       "the server accepted the login without proving it knows the password"},
  };
  for (const Impostor& impostor : impostors) {
    for (const std::string requireAuth : {"scram-sha-256", ""}) {
      const std::string& want = requireAuth.empty() ? impostor.wantUnset : impostor.wantShipped;
      if (want.empty()) continue;
      const std::string label = std::string(impostor.name) + ", PGREQUIREAUTH=" + requireAuth;
      Seen seen;
      FakeServer squatter(
          [&](Peer& p, int) {
            p.Startup();
            impostor.play(p, seen);
            p.UntilClosed();
          },
          "::1", 5432);
      ASSERT_EQ(squatter.error(), "");
      Site site(requireAuth);
      ASSERT_EQ(site.error(), "") << label;
      const testkit::Response page = site.Home();
      EXPECT_EQ(page.status, 500) << label << ": " << page.body;
      EXPECT_NE(page.body.find("connection to server at \"localhost\" (::1), port 5432 failed: "),
                std::string::npos)
          << label << ": " << page.body;
      EXPECT_NE(page.body.find(want), std::string::npos) << label << ": " << page.body;
      EXPECT_EQ(page.body.find(kScript), std::string::npos) << label << ": " << page.body;
      EXPECT_FALSE(seen.HoldsThePassword()) << label << ": the impostor got the password";
    }
  }
}

TEST_F(ImpostorTest, ADatabaseThatAcceptsAndNeverAnswersGetsThePageA500InTime) {
  auto silent = [](Peer& p, int) { p.IgnoreUntilClosed(std::chrono::seconds(60)); };
  FakeServer v6(silent, "::1", 5432);
  FakeServer v4(silent, "127.0.0.1", 5432);
  ASSERT_EQ(v6.error(), "");
  ASSERT_EQ(v4.error(), "");
  Site site("scram-sha-256");
  ASSERT_EQ(site.error(), "");
  const testkit::Response page = site.Home();
  EXPECT_EQ(page.status, 500) << "no answer before the connection closed";
  EXPECT_NE(page.body.find("connection to server at \"localhost\" (::1), port 5432 failed: "
                           "timeout expired"),
            std::string::npos)
      << page.body;
}

}  // namespace
}  // namespace e2e

#include "platform/postgres/targets.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace postgres {
namespace {

using namespace std::chrono_literals;
using Clock = base::DeadlineClock;

// A resolver that counts its calls and answers one target named `name`,
// or fails while `fail` is set.
struct FakeResolver {
  int calls = 0;
  bool fail = false;
  base::Result<Targets> operator()(const std::string& name) {
    ++calls;
    if (fail) return {{}, base::Error("could not translate host name \"" + name + "\"")};
    Target t;
    t.prefix = name;
    return {Targets{t}, {}};
  }
};

TEST(TargetCacheTest, KeepsAnAnswerForItsLifetimeOnly) {
  TargetCache cache(4, 1s);
  FakeResolver resolver;
  const Clock::time_point t0{};
  auto get = [&](const std::string& key, Clock::time_point now) {
    auto [targets, err] = cache.Get(key, now, [&] { return resolver(key); });
    EXPECT_FALSE(err) << err.message();
    return targets == nullptr || targets->empty() ? std::string() : targets->front().prefix;
  };
  EXPECT_EQ(get("a", t0), "a");
  EXPECT_EQ(get("a", t0 + 999ms), "a");
  EXPECT_EQ(resolver.calls, 1);
  EXPECT_EQ(get("b", t0 + 10ms), "b");
  EXPECT_EQ(resolver.calls, 2);
  EXPECT_EQ(get("a", t0 + 1s), "a");  // expired: resolved again, kept anew
  EXPECT_EQ(resolver.calls, 3);
  EXPECT_EQ(get("a", t0 + 1500ms), "a");
  EXPECT_EQ(resolver.calls, 3);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(TargetCacheTest, NeverKeepsAFailure) {
  TargetCache cache(4, 1s);
  FakeResolver resolver;
  resolver.fail = true;
  const Clock::time_point t0{};
  for (int i = 0; i < 2; ++i) {
    auto [targets, err] = cache.Get("x", t0, [&] { return resolver("x"); });
    EXPECT_EQ(err.message(), "could not translate host name \"x\"");
    EXPECT_EQ(targets, nullptr);
  }
  EXPECT_EQ(resolver.calls, 2);
  EXPECT_EQ(cache.size(), 0u);
  resolver.fail = false;
  auto [targets, err] = cache.Get("x", t0, [&] { return resolver("x"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(targets->front().prefix, "x");
}

TEST(TargetCacheTest, IsBoundedAndGivesUpTheEntryThatExpiresFirst) {
  TargetCache cache(3, 1s);
  FakeResolver resolver;
  const Clock::time_point t0{};
  auto resolveAt = [&](const std::string& key, Clock::duration at) {
    (void)cache.Get(key, t0 + at, [&] { return resolver(key); });
  };
  resolveAt("a", 20ms);
  resolveAt("b", 0ms);  // expires first
  resolveAt("c", 10ms);
  resolveAt("d", 30ms);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(resolver.calls, 4);
  for (const char* kept : {"a", "c", "d"}) resolveAt(kept, 40ms);
  EXPECT_EQ(resolver.calls, 4);
  resolveAt("b", 40ms);
  EXPECT_EQ(resolver.calls, 5);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(TargetsTest, NamesAddressesAndSocketsAsLibpqDoes) {
  struct Case {
    std::string host, hostaddr, port;
    std::vector<std::string> prefixes;  // empty: an error is wanted
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "5432", {"connection to server at \"127.0.0.1\", port 5432 failed: "}, ""},
      {"x", "::1", "6000", {"connection to server at \"::1\", port 6000 failed: "}, ""},
      {"/run/pg",
       "",
       "5433",
       {"connection to server on socket \"/run/pg/.s.PGSQL.5433\" failed: "},
       ""},
      {"localhost",
       "not-an-address",
       "5432",
       {},
       "could not parse network address \"not-an-address\": Name or service not known"},
      {"/" + std::string(120, 'd'),
       "",
       "5432",
       {},
       "Unix-domain socket path \"/" + std::string(120, 'd') +
           "/.s.PGSQL.5432\" is too long (maximum 107 bytes)"},
  };
  for (const Case& c : cases) {
    Options o;
    o.host = c.host;
    o.hostaddr = c.hostaddr;
    o.port = c.port;
    // Twice: the second answer may come from the cache and must read the same.
    for (int i = 0; i < 2; ++i) {
      auto [targets, err] = ResolveTargets(o);
      EXPECT_EQ(err.message(), c.error) << c.host << " " << c.hostaddr;
      std::vector<std::string> prefixes;
      if (targets != nullptr) {
        for (const Target& t : *targets) prefixes.push_back(t.prefix);
      }
      EXPECT_EQ(prefixes, c.prefixes) << c.host << " " << c.hostaddr;
    }
  }
}

TEST(TargetsTest, LocalhostIsEveryAddressTheResolverGives) {
  Options o;
  o.host = "localhost";
  for (int i = 0; i < 2; ++i) {
    auto [targets, err] = ResolveTargets(o);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(targets->empty());
    for (const Target& t : *targets) {
      const bool v4 = t.address.ss_family == AF_INET;
      EXPECT_EQ(t.prefix, std::string("connection to server at \"localhost\" (") +
                              (v4 ? "127.0.0.1" : "::1") + "), port 5432 failed: ");
    }
  }
}

}  // namespace
}  // namespace postgres

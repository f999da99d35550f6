#include "platform/sql/pg_login_memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace sql::pg {
namespace {

Target At(const char* ip, int port) {
  Target t;
  auto* in = reinterpret_cast<sockaddr_in*>(&t.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &in->sin_addr);
  t.size = sizeof(sockaddr_in);
  return t;
}

Options Login(const std::string& user, const std::string& dbname) {
  Options o;
  o.user = user;
  o.dbname = dbname;
  return o;
}

TEST(LoginKeyTest, TellsApartWhatTheServersChoiceDependsOn) {
  const std::string key = LoginKey(At("127.0.0.1", 5432), Login("u", "d"));
  EXPECT_EQ(key, LoginKey(At("127.0.0.1", 5432), Login("u", "d")));
  EXPECT_NE(key, LoginKey(At("127.0.0.2", 5432), Login("u", "d")));
  EXPECT_NE(key, LoginKey(At("127.0.0.1", 5433), Login("u", "d")));
  EXPECT_NE(key, LoginKey(At("127.0.0.1", 5432), Login("v", "d")));
  EXPECT_NE(key, LoginKey(At("127.0.0.1", 5432), Login("u", "e")));
  // The separator keeps a name's bytes from moving into its neighbour's.
  EXPECT_NE(LoginKey(At("127.0.0.1", 5432), Login("ab", "c")),
            LoginKey(At("127.0.0.1", 5432), Login("a", "bc")));
}

TEST(ScramMemoryTest, RemembersUntilTheServerAsksForSomethingElse) {
  ScramMemory memory(4);
  EXPECT_FALSE(memory.Expects("a"));
  memory.Note("a", true);
  memory.Note("a", true);
  EXPECT_TRUE(memory.Expects("a"));
  EXPECT_EQ(memory.size(), 1u);
  memory.Note("a", false);
  EXPECT_FALSE(memory.Expects("a"));
  memory.Note("b", false);
  EXPECT_EQ(memory.size(), 0u);
}

TEST(ScramMemoryTest, HoldsAtMostItsCapacityOldestLeavingFirst) {
  ScramMemory memory(2);
  memory.Note("a", true);
  memory.Note("b", true);
  memory.Note("c", true);
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_FALSE(memory.Expects("a"));
  EXPECT_TRUE(memory.Expects("b"));
  EXPECT_TRUE(memory.Expects("c"));
  ScramMemory none(0);
  none.Note("a", true);
  EXPECT_FALSE(none.Expects("a"));
}

}  // namespace
}  // namespace sql::pg

#include "platform/postgres/login_memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace postgres {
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

TEST(ScramPinsTest, APinLastsWhateverTheServerAsksForLater) {
  ScramPins pins(4);
  EXPECT_FALSE(pins.Pinned("a"));
  pins.Pin("a");
  pins.Pin("a");
  EXPECT_TRUE(pins.Pinned("a"));
  EXPECT_FALSE(pins.Pinned("b"));
  EXPECT_EQ(pins.size(), 1u);
}

TEST(ScramPinsTest, OnceFullNoNewServerPushesAnOldPinOut) {
  ScramPins pins(2);
  pins.Pin("a");
  pins.Pin("b");
  pins.Pin("c");
  EXPECT_EQ(pins.size(), 2u);
  EXPECT_TRUE(pins.Pinned("a"));
  EXPECT_TRUE(pins.Pinned("b"));
  EXPECT_FALSE(pins.Pinned("c"));
  ScramPins none(0);
  none.Pin("a");
  EXPECT_FALSE(none.Pinned("a"));
}

}  // namespace
}  // namespace postgres

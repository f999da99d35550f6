#include "platform/postgres/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/postgres/passfile.h"

namespace postgres {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ConnStringTest, ReadsPairsAsLibpqDoes) {
  struct Case {
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"host=localhost port=5432", {{"host", "localhost"}, {"port", "5432"}}},
      {"  host =  localhost\tport= 1 ", {{"host", "localhost"}, {"port", "1"}}},
      {"password='a b'", {{"password", "a b"}}},
      {"password='it\\'s'", {{"password", "it's"}}},
      {"password='back\\\\slash'", {{"password", "back\\slash"}}},
      {"password=''", {{"password", ""}}},
      {"password=a\\ b", {{"password", "a b"}}},
      {"password='\xc4\x8d = \xc5\xa1'", {{"password", "\xc4\x8d = \xc5\xa1"}}},
      {"user=a user=b", {{"user", "a"}, {"user", "b"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto [pairs, err] = ParseConnString(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(pairs, c.want) << c.text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"host", "missing \"=\" after \"host\" in connection info string"},
      {"host localhost", "missing \"=\" after \"host\" in connection info string"},
      {"password='open", "unterminated quoted string in connection info string"},
      {"password='ends in \\'", "unterminated quoted string in connection info string"},
      {"bogus=1", "invalid connection option \"bogus\""},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(ParseConnString(text).err.message(), want);
}

// An environment of the given variables only.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveOptionsTest, TheStringWinsAndTheEnvironmentFillsTheRest) {
  auto [o, err] = ResolveOptions(
      "host=localhost port=5432 user=dalmorin password='p w' dbname=news sslmode=disable",
      EnvOf({{"PGHOST", "elsewhere"},
             {"PGPORT", "1"},
             {"PGUSER", "postgres"},
             {"PGPASSWORD", "other"},
             {"PGDATABASE", "postgres"},
             {"PGSSLMODE", "require"},
             {"PGAPPNAME", "app"},
             {"PGOPTIONS", "-c work_mem=7MB"},
             {"PGTZ", "Asia/Kathmandu"},
             {"PGCONNECT_TIMEOUT", "1"},
             {"PGCLIENTENCODING", "LATIN2"}}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, "5432");
  EXPECT_EQ(o.user, "dalmorin");
  EXPECT_EQ(o.password, "p w");
  EXPECT_EQ(o.dbname, "news");
  EXPECT_EQ(o.applicationName, "app");
  EXPECT_EQ(o.options, "-c work_mem=7MB");
  EXPECT_EQ(o.timeZone, "Asia/Kathmandu");
  ASSERT_TRUE(o.connectTimeout);
  EXPECT_EQ(*o.connectTimeout, std::chrono::seconds(2)) << "libpq waits at least two seconds";
}

TEST(ResolveOptionsTest, DefaultsAreLibpqs) {
  auto [o, err] = ResolveOptions("user=u", EnvOf({}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.host, "/var/run/postgresql");
  EXPECT_EQ(o.port, "5432");
  EXPECT_EQ(o.dbname, "u");
  EXPECT_FALSE(o.connectTimeout);
  EXPECT_EQ(o.dateStyle, "ISO");
  auto [fallback, err2] =
      ResolveOptions("user=u fallback_application_name=fb connect_timeout=0", EnvOf({}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(fallback.applicationName, "fb");
  EXPECT_FALSE(fallback.connectTimeout);
}

TEST(ResolveOptionsTest, TheDateStyleKeepsTheOrderTheEnvironmentAsksFor) {
  const std::pair<std::string, std::string> cases[] = {
      {"German", "ISO, DMY"}, {"Postgres, MDY", "ISO, MDY"}, {"SQL,DMY", "ISO, DMY"},
      {"ISO", "ISO"},         {"euro", "ISO, DMY"},          {"German, YMD", "ISO, YMD"},
      {"Klingon", "Klingon"},
  };
  for (const auto& [env, want] : cases) {
    auto [o, err] = ResolveOptions("user=u", EnvOf({{"PGDATESTYLE", env}}));
    ASSERT_FALSE(err);
    EXPECT_EQ(o.dateStyle, want) << env;
  }
}

TEST(ResolveOptionsTest, WhatThisClientCannotHonourIsAnErrorNamingIt) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"user=u sslmode=require", {}, "sslmode=\"require\" is not supported"},
      {"user=u sslmode=verify-full", {}, "sslmode=\"verify-full\" is not supported"},
      {"user=u", {{"PGSSLMODE", "verify-ca"}}, "sslmode=\"verify-ca\" is not supported"},
      {"user=u sslmode=sometimes", {}, "invalid sslmode value: \"sometimes\""},
      {"user=u channel_binding=require", {}, "channel_binding=\"require\" is not supported"},
      {"user=u gssencmode=require", {}, "gssencmode=\"require\" is not supported"},
      {"user=u target_session_attrs=read-write",
       {},
       "target_session_attrs=\"read-write\" is not supported"},
      {"user=u target_session_attrs=whatever", {}, "invalid target_session_attrs value"},
      {"user=u service=x", {}, "connection option \"service\" is not supported"},
      {"user=u", {{"PGSERVICE", "x"}}, "connection option \"service\" is not supported"},
      {"user=u keepalives=0", {}, "connection option \"keepalives\" is not supported"},
      {"user=u port=abc", {}, "invalid integer value \"abc\" for connection option \"port\""},
      {"user=u port=70000", {}, "invalid port number: \"70000\""},
      {"user=u connect_timeout=x",
       {},
       "invalid integer value \"x\" for connection option \"connect_timeout\""},
      {"user=u host=a,b", {}, "lists of hosts are not supported"},
      {"postgresql://u@localhost/db", {}, "connection URIs are not supported"},
  };
  for (const auto& c : cases) {
    auto [o, err] = ResolveOptions(c.text, EnvOf(c.env));
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.text << ": " << err.message();
  }
  for (const char* fine : {"user=u sslmode=disable", "user=u sslmode=allow",
                           "user=u sslmode=prefer", "user=u channel_binding=prefer",
                           "user=u target_session_attrs=any", "user=u sslrootcert=/x"}) {
    EXPECT_FALSE(ResolveOptions(fine, EnvOf({})).err) << fine;
  }
}

class PassFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pgpass-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "pgpass").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PassFileTest, MatchesLinesAsLibpqDoes) {
  Write(
      "# a comment\n"
      "otherhost:5432:db:u:wrong1\n"
      "localhost:5433:db:u:wrong2\n"
      "localhost:*:db:u:it\\:s \\\\ 'x'\r\n"
      "*:*:*:*:fallback\n",
      0600);
  EXPECT_EQ(PasswordFromFile(path_, "localhost", "5432", "db", "u"), "it:s \\ 'x'");
  EXPECT_EQ(PasswordFromFile(path_, "otherhost", "5432", "db", "u"), "wrong1");
  EXPECT_EQ(PasswordFromFile(path_, "thirdhost", "1", "x", "y"), "fallback");
  Write("we\\:ird:5432:db:u:escaped\n", 0600);
  EXPECT_EQ(PasswordFromFile(path_, "we:ird", "5432", "db", "u"), "escaped");
  EXPECT_EQ(PasswordFromFile(path_, "we", "5432", "db", "u"), std::nullopt);
}

TEST_F(PassFileTest, UsedOnlyWithoutAPasswordAndOnlyWhenPrivate) {
  Write("localhost:5432:db:u:from-file\n", 0600);
  auto [o, err] = ResolveOptions("host=localhost user=u dbname=db", EnvOf({{"PGPASSFILE", path_}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(o.password, "from-file");
  EXPECT_EQ(o.passfile, path_);
  // The default socket folder counts as localhost.
  auto [sock, err1] = ResolveOptions("user=u dbname=db", EnvOf({{"PGPASSFILE", path_}}));
  ASSERT_FALSE(err1);
  EXPECT_EQ(sock.password, "from-file");
  auto [given, err2] = ResolveOptions("host=localhost user=u dbname=db password=given",
                                      EnvOf({{"PGPASSFILE", path_}}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(given.password, "given");
  EXPECT_EQ(given.passfile, "");
  auto [option, err3] =
      ResolveOptions("host=localhost user=u dbname=db passfile=" + path_, EnvOf({}));
  ASSERT_FALSE(err3);
  EXPECT_EQ(option.password, "from-file");
  for (mode_t mode : {0640, 0604, 0660}) {
    Write("localhost:5432:db:u:from-file\n", mode);
    auto [open, err4] =
        ResolveOptions("host=localhost user=u dbname=db", EnvOf({{"PGPASSFILE", path_}}));
    ASSERT_FALSE(err4);
    EXPECT_EQ(open.password, "") << std::oct << mode;
  }
}

}  // namespace
}  // namespace postgres

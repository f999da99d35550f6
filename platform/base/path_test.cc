/*
 * Tests the two sets of path cleaning rules with tables of inputs and exact results, then checks
 * that cleaning a cleaned path again leaves it unchanged.
 */
#include "platform/base/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(PathTest, JoinFilePath) {
  // The rows cover rooted and relative paths and empty parts. For "a/../.." with "b", the first
  // ".." removes "a", the second finds nothing to remove and stays, and the result is "../b".
  // Three dots form an ordinary name.
  const struct {
    std::string_view dir, name, want;
  } cases[] = {
      {"./web/tpl", "home.html", "web/tpl/home.html"},
      {"/srv//site/./web/", "a.html", "/srv/site/web/a.html"},
      {"../x/../y", "a.html", "../y/a.html"},
      {"../..", "a.html", "../../a.html"},
      {"a/../..", "b", "../b"},
      {"/..", "a.html", "/a.html"},
      {"/", "", "/"},
      {"", "/", "/"},
      {"templates/", "../x.html", "x.html"},
      {"web/tpl/", "", "web/tpl"},  // the trailing slash goes
      {"a", "b/", "a/b"},
      {".", ".html", ".html"},
      {"", "a.html", "a.html"},
      {"./", "", "."},
      {"", "", "."},
      {"a/..", "", "."},
      {"...", "..a", ".../..a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinFilePath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(PathTest, CleanUrlPath) {
  // Here ".." never survives as a segment, since the result is always rooted. Percent escapes are
  // not decoded, so "%2e%2e" passes through as a name.
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},  // the trailing slash stays
      {"///a///b///", "/a/b/"},
      {"/../../", "/"},
      {"..", "/"},
      {"./", "/"},
      {"/a/b/../", "/a/"},
      {"/a/b/.", "/a/b"},
      {"/a/../", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"a//b/../c/", "/a/c/"},
      {"/...", "/..."},
      {"/a/.../..", "/a"},
      {"/%2e%2e", "/%2e%2e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanUrlPath(c.path), c.want) << c.path;
  }
}

// Cleaning what is already clean changes nothing, under either set of rules.
TEST(PathTest, CleanPathsAreFixedPoints) {
  for (std::string_view path : {"", "a/./b/../../c//", "/x/../../y/.", "//../a//", "../../a/"}) {
    const std::string url = CleanUrlPath(path);
    EXPECT_EQ(CleanUrlPath(url), url) << path;
    // An empty name adds no slash, so this cleans `path` alone.
    const std::string file = JoinFilePath(path, "");
    EXPECT_EQ(JoinFilePath(file, ""), file) << path;
  }
}

}  // namespace
}  // namespace base

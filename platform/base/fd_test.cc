#include "platform/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

// True when `fd` names an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh descriptor to hand over: the read end of a pipe, whose write end is closed.
int OpenOne() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[1]);
  return fds[0];
}

// Two fresh descriptors, told apart.
void OpenTwo(int& first, int& second) {
  first = OpenOne();
  second = OpenOne();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_NE(first, second);
}

TEST(FdTest, EmptyHoldsNothing) {
  base::Fd none;
  EXPECT_EQ(none.get(), -1);
  EXPECT_FALSE(none);
  base::Fd failed(-1);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
}

TEST(FdTest, ClosesOnDestruction) {
  const int raw = OpenOne();
  ASSERT_GE(raw, 0);
  {
    base::Fd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(FdTest, ReleaseGivesUpWithoutClosing) {
  const int raw = OpenOne();
  ASSERT_GE(raw, 0);
  int released = -1;
  {
    base::Fd fd(raw);
    released = fd.Release();
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
  }
  EXPECT_EQ(released, raw);
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(FdTest, ResetClosesTheOldAndTakesTheNew) {
  int first = -1;
  int second = -1;
  ASSERT_NO_FATAL_FAILURE(OpenTwo(first, second));
  base::Fd fd(first);
  fd.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  EXPECT_EQ(fd.get(), second);
  fd.Reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(fd);
}

TEST(FdTest, MoveHandsOverOwnership) {
  int first = -1;
  int second = -1;
  ASSERT_NO_FATAL_FAILURE(OpenTwo(first, second));
  base::Fd a(first);
  base::Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);

  base::Fd c(second);
  c = std::move(b);  // closes `second`, takes `first`
  EXPECT_FALSE(IsOpen(second));
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(c.get(), first);
  EXPECT_FALSE(b);

  base::Fd& same = c;
  c = std::move(same);  // moving onto itself keeps the descriptor open
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(c.get(), first);
}

}  // namespace

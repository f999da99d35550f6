/*
 * Tests that nested deadline scopes can only tighten the deadline, that leaving a scope restores
 * the previous one, and that a new thread starts with none.
 */
#include "platform/base/deadline.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, ScopesNestTakeTheEarlierAndRestore) {
  const auto t0 = DeadlineClock::now();
  EXPECT_EQ(CurrentDeadline(), kNoDeadline);
  {
    ScopedDeadline outer(t0 + 10s);
    EXPECT_EQ(CurrentDeadline(), t0 + 10s);
    {
      ScopedDeadline later(t0 + 20s);
      EXPECT_EQ(CurrentDeadline(), t0 + 10s) << "a later deadline cannot extend an earlier one";
      // Destroyed before `later`, so the deadline returns to t0 + 10s in two steps.
      ScopedDeadline earlier(t0 + 5s);
      EXPECT_EQ(CurrentDeadline(), t0 + 5s);
    }
    EXPECT_EQ(CurrentDeadline(), t0 + 10s);
  }
  EXPECT_EQ(CurrentDeadline(), kNoDeadline);
}

TEST(DeadlineTest, EachThreadHasItsOwn) {
  ScopedDeadline here(DeadlineClock::now() + 1s);
  DeadlineClock::time_point seen{};
  // Joining first makes the write to `seen` complete before it is read.
  std::thread([&] { seen = CurrentDeadline(); }).join();
  EXPECT_EQ(seen, kNoDeadline);
  EXPECT_NE(CurrentDeadline(), kNoDeadline);
}

}  // namespace
}  // namespace base

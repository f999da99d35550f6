#include "platform/base/deadline.h"

#include <algorithm>

namespace base {
namespace {

// Each thread has its own, so nothing is shared.
thread_local DeadlineClock::time_point current = kNoDeadline;

}  // namespace

DeadlineClock::time_point CurrentDeadline() { return current; }

ScopedDeadline::ScopedDeadline(DeadlineClock::time_point deadline) : previous_(current) {
  current = std::min(current, deadline);
}

ScopedDeadline::~ScopedDeadline() { current = previous_; }

}  // namespace base

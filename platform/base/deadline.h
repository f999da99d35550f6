// The current thread's deadline: the moment by which the work it is doing
// must be finished. Code that serves a request sets it around the handler;
// code deep below (a database client, say) reads it to bound its waits
// without every interface in between carrying it.
//
//   base::ScopedDeadline scoped(std::chrono::steady_clock::now() + 15s);
//   ... base::CurrentDeadline() ...
#ifndef PLATFORM_BASE_DEADLINE_H_
#define PLATFORM_BASE_DEADLINE_H_

#include <chrono>

namespace base {

// The clock deadlines are read on.
using DeadlineClock = std::chrono::steady_clock;

// No deadline at all: a moment that never comes.
inline constexpr DeadlineClock::time_point kNoDeadline = DeadlineClock::time_point::max();

// The current thread's deadline, or kNoDeadline when none is set.
DeadlineClock::time_point CurrentDeadline();

// Sets the current thread's deadline for the lifetime of the object, to the
// earlier of `deadline` and the one already set, and restores the previous one
// afterwards. Objects nest; each lives on one thread.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(DeadlineClock::time_point deadline);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  DeadlineClock::time_point previous_;
};

}  // namespace base

#endif  // PLATFORM_BASE_DEADLINE_H_

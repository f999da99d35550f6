// An owning file descriptor: closes what it holds when it goes, moves but
// never copies.
//
//   base::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return Errno("open");
#ifndef PLATFORM_BASE_FD_H_
#define PLATFORM_BASE_FD_H_

#include <unistd.h>

#include <utility>

namespace base {

class Fd {
 public:
  // Holds nothing.
  Fd() = default;

  // Takes ownership of `fd`; a negative value means nothing is held.
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}

  // Closes the descriptor held, if any.
  ~Fd() { Reset(); }

  // Takes what `other` holds and leaves it empty.
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}

  // Closes what this held, then takes what `other` holds and leaves it empty.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, or -1 when nothing is held.
  int get() const { return fd_; }

  // True when a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; this holds nothing after.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // PLATFORM_BASE_FD_H_

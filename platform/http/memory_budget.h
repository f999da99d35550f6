// The memory that clients make the server hold: bytes of request heads being
// read and of rendered responses not yet taken by their client. Connections
// on every I/O thread add and take back their share, so the total is an
// atomic counter rather than state behind a lock.
#ifndef PLATFORM_HTTP_MEMORY_BUDGET_H_
#define PLATFORM_HTTP_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace http {

class MemoryBudget {
 public:
  // A budget of `limit` bytes.
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Changes the total by `delta`; safe from any thread.
  void Add(std::ptrdiff_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }

  // The bytes held now.
  std::size_t held() const {
    std::ptrdiff_t held = held_.load(std::memory_order_relaxed);
    return held > 0 ? static_cast<std::size_t>(held) : 0;
  }

  // The budget.
  std::size_t limit() const { return limit_; }

  // True while more is held than the budget allows: the server then reads no
  // new requests, accepts no connections and closes stalled ones.
  bool over() const { return held() > limit_; }

  // True once shedding has brought the total low enough that reading and
  // accepting can go on without crossing the budget again at once.
  bool relieved() const { return held() <= limit_ - limit_ / 8; }

 private:
  const std::size_t limit_;
  std::atomic<std::ptrdiff_t> held_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_MEMORY_BUDGET_H_

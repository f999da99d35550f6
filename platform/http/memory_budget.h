// The memory that clients make the server hold: bytes of request heads being
// read, of rendered responses not yet taken by their client, and of the
// responses that queued work is about to render. Connections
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

  // Notes the storage of a response that has just been rendered.
  void NoteResponse(std::size_t bytes) {
    // A moving average; updates that race lose a sample, which is harmless.
    std::size_t typical = typical_.load(std::memory_order_relaxed);
    typical_.store(typical - typical / 8 + bytes / 8, std::memory_order_relaxed);
  }

  // What a response is likely to hold, so that a request is counted for the
  // response it will get from the moment its work is queued: requests are
  // not read faster than their responses could be held.
  std::size_t typical_response() const { return typical_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::ptrdiff_t> held_ = 0;
  std::atomic<std::size_t> typical_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_MEMORY_BUDGET_H_

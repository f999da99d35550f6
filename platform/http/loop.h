// What the connections of one I/O thread share: its io_context, its buffer
// pool, a scratch string for response heads, and the list of its open
// connections, which a periodic sweep checks for passed deadlines and the
// memory budget. Only that thread touches them while it runs, so they need
// no lock.
#ifndef PLATFORM_HTTP_LOOP_H_
#define PLATFORM_HTTP_LOOP_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.h"
#include "platform/http/memory_budget.h"
#include "platform/http/read_buffer.h"
#include "platform/http/worker_pool.h"

namespace http {

class Connection;

// The server-wide settings and services every connection uses.
struct ServerContext {
  const ServerOptions& options;
  const Dispatcher& dispatcher;
  WorkerPool& workers;
  MemoryBudget& budget;
  // Called from any I/O thread when a connection has closed and given its
  // descriptor back.
  std::function<void()> connection_closed;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Loop(MemoryBudget& budget) : budget_(budget) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  BufferPool& buffers() { return buffers_; }
  // Where a response head is written before it is sent.
  std::string& scratch() { return scratch_; }

  // Links a new connection into the list, or takes it out.
  void Add(Connection* c);
  void Remove(Connection* c);

  // Starts checking the connections' deadlines every `interval`. One timer
  // per thread, not one per connection, keeps idle connections cheap; a
  // deadline is enforced up to one interval late. The same sweep keeps the
  // memory budget: it closes stalled connections while the budget is spent
  // and resumes the reading it paused once the budget allows.
  void StartSweeping(Clock::duration interval);

  // Closes every connection and refuses new ones; the thread's run() then
  // returns once the last pending operation is done.
  void Stop();

  // True once Stop was called.
  bool stopping() const { return stopping_; }

  // Begins a graceful stop: connections between requests are closed, and
  // the others close once their response is out.
  void Drain();

  // True once Drain or Stop was called.
  bool draining() const { return draining_ || stopping_; }

  // Since when the connection that has waited longest for its next request
  // has waited, by the read deadline it waits with; the largest time for none.
  Clock::time_point OldestIdleSince() const;

  // Closes the connection that has waited longest for its next request, if
  // one waits, to give its descriptor to a new client; false when none waits.
  bool CloseOldestIdle();

 private:
  void Sweep();
  Connection* OldestIdle() const;
  // Closes the connections that have held budgeted bytes longest without
  // progress until the budget is relieved.
  void Shed(Clock::time_point now);

  MemoryBudget& budget_;
  BufferPool buffers_;
  std::string scratch_;
  Connection* first_ = nullptr;
  std::vector<Connection*> candidates_;  // reused by Shed
  bool stopping_ = false;
  bool draining_ = false;
  Clock::duration interval_{};
  // Destroying io_ destroys the pending handlers, and with them connections
  // that give their buffers back and take themselves off the list: it is
  // declared after those, and before the timer that lives on it.
  boost::asio::io_context io_{1};
  boost::asio::steady_timer sweep_{io_};
};

}  // namespace http

#endif  // PLATFORM_HTTP_LOOP_H_

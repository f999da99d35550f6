// What the connections of one I/O thread share: its io_context, its buffer
// pool, a scratch string for response heads, and the list of its open
// connections, which a periodic sweep checks for passed deadlines. Only that
// thread touches them while it runs, so they need no lock.
#ifndef PLATFORM_HTTP_LOOP_H_
#define PLATFORM_HTTP_LOOP_H_

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/http/http.h"
#include "platform/http/read_buffer.h"

namespace http {

class Connection;

// The server-wide settings and services every connection uses; read-only
// while serving.
struct ServerContext {
  const ServerOptions& options;
  const Dispatcher& dispatcher;
  boost::asio::thread_pool& workers;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop() = default;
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
  // deadline is enforced up to one interval late.
  void StartSweeping(Clock::duration interval);

  // Closes every connection and refuses new ones; the thread's run() then
  // returns once the last pending operation is done.
  void Stop();

  // True once Stop was called.
  bool stopping() const { return stopping_; }

 private:
  void Sweep();

  BufferPool buffers_;
  std::string scratch_;
  Connection* first_ = nullptr;
  bool stopping_ = false;
  Clock::duration interval_{};
  // Destroying io_ destroys the pending handlers, and with them connections
  // that give their buffers back and take themselves off the list: it is
  // declared after those, and before the timer that lives on it.
  boost::asio::io_context io_{1};
  boost::asio::steady_timer sweep_{io_};
};

}  // namespace http

#endif  // PLATFORM_HTTP_LOOP_H_

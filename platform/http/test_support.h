// What tests of the Server itself need: a server on a free loopback port,
// small options, and the heap in use (clients are in platform/testing).
#ifndef PLATFORM_HTTP_TEST_SUPPORT_H_
#define PLATFORM_HTTP_TEST_SUPPORT_H_

#include <cstdint>
#include <thread>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace http::testing {

// A Server on 127.0.0.1 and a free port, serving on its own thread until the
// object goes; its destructor shuts the server down and joins the thread.
class TestServer {
 public:
  TestServer(ServerOptions options, Dispatcher dispatcher);
  ~TestServer();

  // The error from Listen; the server serves only when it is empty.
  const base::Error& listen_error() const { return listen_error_; }
  std::uint16_t port() const { return server_.port(); }
  std::size_t memory_held() const { return server_.memory_held(); }

  // Shuts the server down and returns what Serve returned.
  base::Error Stop();

  // Begins a graceful stop, as a signal would; Serve ends once every
  // connection has closed.
  void StopGracefully() { server_.StopGracefully(); }

 private:
  Server server_;
  base::Error listen_error_;
  base::Error serve_error_;
  std::thread thread_;
};

// Options for a small test server: port 0, two I/O threads, four workers.
ServerOptions TestOptions();

// Bytes this process has allocated and not freed, as its allocator (or the
// address sanitizer's) counts them.
std::size_t HeapBytesInUse();

}  // namespace http::testing

#endif  // PLATFORM_HTTP_TEST_SUPPORT_H_

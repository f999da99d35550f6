// Helpers for tests that talk to a real Server over loopback sockets.
#ifndef PLATFORM_HTTP_TEST_SUPPORT_H_
#define PLATFORM_HTTP_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/http/http.h"

namespace http::testing {

using namespace std::chrono_literals;

// How long a test waits for a socket before it gives up: a guard against a
// hanging test, never a measurement.
inline constexpr std::chrono::milliseconds kGuard = 10s;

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

 private:
  Server server_;
  base::Error listen_error_;
  base::Error serve_error_;
  std::thread thread_;
};

// Options for a small test server: port 0, two I/O threads, four workers.
ServerOptions TestOptions();

// A response as read off the wire.
struct WireResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, or empty; the name compares without case.
  std::string Header(std::string_view name) const;
  // True when the header is present.
  bool Has(std::string_view name) const;
};

// A blocking TCP client on 127.0.0.1 that never waits longer than kGuard.
class RawClient {
 public:
  RawClient() = default;
  RawClient(RawClient&&) noexcept = default;
  RawClient& operator=(RawClient&&) noexcept = default;

  // Connects to the port; a `receive_buffer` above 0 sets the socket's
  // receive buffer to about that many bytes.
  base::Error Connect(std::uint16_t port, int receive_buffer = 0);

  // Sends all bytes.
  base::Error Send(std::string_view bytes);

  // Ends the sending side; the server sees the end of the stream.
  void CloseWrite();

  // Closes the connection with a reset instead of an orderly end.
  void Reset();

  // Reads one response; for a HEAD request the body is not read.
  base::Result<WireResponse> ReadResponse(bool head_request = false);

  // Reads until the server closes the connection (or kGuard passes) and
  // returns everything that was not yet read.
  std::string ReadToEnd();

  // True when the server closes the connection within `guard`, without
  // sending anything more.
  bool ClosedWithin(std::chrono::milliseconds guard);

 private:
  // Reads more bytes into pending_; false on end of stream, error or guard.
  bool Fill(std::chrono::milliseconds guard);

  base::Fd fd_;
  std::string pending_;
};

// Connects, sends the bytes, reads one response.
base::Result<WireResponse> RoundTrip(std::uint16_t port, std::string_view request);

// Bytes this process has allocated and not freed, as its allocator (or the
// address sanitizer's) counts them.
std::size_t HeapBytesInUse();

// Splits a stream of responses (as ReadToEnd returns it) into responses; a
// response cut short ends the list.
std::vector<WireResponse> ParseResponses(std::string_view stream);

}  // namespace http::testing

#endif  // PLATFORM_HTTP_TEST_SUPPORT_H_

// A raw HTTP/1.1 client for tests: sends bytes exactly as given over a real
// loopback socket, reads what comes back and splits it into responses.
#ifndef PLATFORM_TESTING_HTTP_CLIENT_H_
#define PLATFORM_TESTING_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace testkit {

using namespace std::chrono_literals;

// How long a test waits for a socket before it gives up: a guard against a
// hanging test, never a measurement.
inline constexpr std::chrono::milliseconds kGuard = 10s;

// One response as read off the wire.
struct Response {
  std::string head;  // status line and header lines, up to the blank line
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header with this name (compared without case), or empty.
  std::string Header(std::string_view name) const;

  // True when a header has this name.
  bool Has(std::string_view name) const;

  // How many headers have this name.
  int Count(std::string_view name) const;
};

// A blocking TCP client on 127.0.0.1 that never waits longer than its guard.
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

  // Reads one response, its body as long as Content-Length says; for a HEAD
  // request the body is not read.
  base::Result<Response> ReadResponse(bool head_request = false);

  // Reads until the server closes the connection (or kGuard passes) and
  // returns everything that was not yet read.
  std::string ReadToEnd();

  // Reads until the server closes the connection and returns everything not
  // yet read; an error when reading fails first (a reset after some bytes
  // counts as the end) or nothing comes for `guard`.
  base::Result<std::string> ReadUntilClosed(std::chrono::milliseconds guard);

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
base::Result<Response> RoundTrip(std::uint16_t port, std::string_view request);

// Connects to 127.0.0.1:port, sends `request` and reads until the peer closes
// the connection. A stuck peer fails after a generous guard time.
base::Result<std::string> Exchange(std::uint16_t port, std::string_view request);

// Splits the bytes of one whole exchange into status, headers and body; the
// body is everything after the head.
base::Result<Response> ParseResponse(std::string_view raw);

// Splits a stream of responses (as ReadToEnd returns it) into responses, each
// body as long as its Content-Length; a response cut short ends the list.
std::vector<Response> ParseResponses(std::string_view stream);

// Exchange and ParseResponse together.
base::Result<Response> Fetch(std::uint16_t port, std::string_view request);

// True when something accepts connections on 127.0.0.1:port.
bool Accepting(std::uint16_t port);

}  // namespace testkit

#endif  // PLATFORM_TESTING_HTTP_CLIENT_H_

// A raw HTTP/1.1 client for tests: sends bytes exactly as given over a real
// loopback socket and reads the answer until the server closes.
#ifndef PLATFORM_ROUTER_TEST_CLIENT_H_
#define PLATFORM_ROUTER_TEST_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace router::testing {

// One response as read off the wire.
struct RawResponse {
  std::string head;  // status line and header lines, up to the blank line
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // everything after the head

  // The value of the first header with this name (compared without case), or empty.
  std::string Header(std::string_view name) const;

  // How many headers have this name.
  int Count(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends `request` and reads until the peer closes
// the connection. A stuck peer fails after a generous guard time.
base::Result<std::string> Exchange(std::uint16_t port, std::string_view request);

// Splits the bytes of one response into status, headers and body.
base::Result<RawResponse> ParseResponse(std::string_view raw);

// Exchange and ParseResponse together.
base::Result<RawResponse> Fetch(std::uint16_t port, std::string_view request);

// True when something accepts connections on 127.0.0.1:port.
bool Accepting(std::uint16_t port);

}  // namespace router::testing

#endif  // PLATFORM_ROUTER_TEST_CLIENT_H_

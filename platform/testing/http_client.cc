/*
 * A small blocking HTTP/1 client for tests, which sends the caller's bytes unchanged to a port on
 * the loopback address. RawClient must be connected before anything else; it gathers received
 * bytes in pending_, from which its reading methods hand out responses or raw text. ParseHead
 * serves two readers: ParseOne cuts responses off a stream by their Content-Length, while
 * ParseResponse takes all that follows the head as the body. RoundTrip returns after one complete
 * response, whereas Exchange and Fetch read until the server closes.
 */
#include "platform/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/http/ascii.h"

namespace testkit {
namespace {

// Only against hanging forever on a whole exchange; no test measures time with it.
constexpr std::chrono::milliseconds kExchangeGuard = 30s;

// Must be called directly after the failing system call, before another call can change errno.
base::Error Errno(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// Fills `out` from a response head without its closing blank line: the
// status line, then one header per line.
base::Error ParseHead(std::string_view head, Response& out) {
  // ReadResponse passes the same object again while a body is still incomplete; without this reset
  // the headers would pile up with each attempt.
  out = Response{};
  out.head = std::string(head);
  // The minimum turns npos into the full length, for a head that is a status line with no headers.
  const std::size_t status_end = std::min(head.find("\r\n"), head.size());
  const std::string_view status_line = head.substr(0, status_end);
  int status = 0;
  // In "HTTP/1.1 404 Not Found" the code is at 9 to 11 and the reason starts at 13. The minimum
  // keeps substr from throwing on a shorter line, which the length test then rejects. A code such
  // as "20x" fails because from_chars stops before the x.
  const std::string_view code = status_line.substr(std::min<std::size_t>(9, status_line.size()), 3);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
      std::from_chars(code.data(), code.data() + code.size(), status).ptr !=
          code.data() + code.size()) {
    return base::Error("bad status line \"" + std::string(status_line) + "\"");
  }
  out.status = status;
  out.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : "");
  head.remove_prefix(std::min(status_end + 2, head.size()));
  while (!head.empty()) {
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::Error("bad header line \"" + std::string(line) + "\"");
    }
    // Repeated headers are kept as separate entries in the order received, which is what Count
    // relies on.
    out.headers.emplace_back(line.substr(0, colon), http::TrimSpace(line.substr(colon + 1)));
    head.remove_prefix(std::min(line_end + 2, head.size()));
  }
  return {};
}

// Parses one response head and body off the front of `stream`; returns the
// bytes used, or 0 when the stream holds no complete response.
std::size_t ParseOne(std::string_view stream, bool head_request, Response& out) {
  const std::size_t head_end = stream.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  // An error counts as true, so a malformed head also gives 0. ReadResponse then reads on and
  // reports the bytes once no more arrive.
  if (ParseHead(stream.substr(0, head_end), out)) return 0;
  std::size_t used = head_end + 4;
  // In HTTP these responses end with their head, even if a Content-Length is given.
  const bool has_body =
      !head_request && out.status >= 200 && out.status != 204 && out.status != 304;
  if (has_body && out.Has("Content-Length")) {
    const std::string value = out.Header("Content-Length");
    std::size_t length = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), length).ptr !=
        value.data() + value.size()) {
      return 0;
    }
    // With a head of 40 bytes, blank line included, and a length of 5, the stream must hold 45
    // bytes, and 45 is returned.
    if (stream.size() < used + length) return 0;
    out.body = std::string(stream.substr(used, length));
    used += length;
  }
  return used;
}

}  // namespace

// Ignores case and returns the first match. A missing header and an empty one both give "", so use
// Has to tell them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::EqualFold(key, name)) return value;
  }
  return {};
}

bool Response::Has(std::string_view name) const { return Count(name) > 0; }

int Response::Count(std::string_view name) const {
  int count = 0;
  for (const auto& field : headers) count += http::EqualFold(field.first, name);
  return count;
}

base::Error RawClient::Connect(std::uint16_t port, int receive_buffer) {
  // Close-on-exec keeps child processes from inheriting the socket; a copy there would hold the
  // connection open after this side closes it.
  fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) return Errno("socket");
  // Set before connecting, so that the window the server sees is small too.
  if (receive_buffer > 0) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Errno("connect");
  }
  // Without this the kernel may hold back a small piece until earlier ones are acknowledged, and
  // requests sent in pieces would be delayed or merged.
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

base::Error RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard.count())) <= 0) return base::Error("send: timed out");
    // MSG_NOSIGNAL makes a connection closed by the server an ordinary error; otherwise SIGPIPE
    // would end the test process. A send may take just part of the bytes, hence the loop.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Ends the sending side alone; the response can still be read.
void RawClient::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void RawClient::Reset() {
  // Lingering for zero seconds makes the close send a reset instead of an orderly end, so the
  // option has to be set before the descriptor is closed.
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.Reset();
}

// Adds at most one chunk to pending_. False covers a timeout, the end of the stream and an error
// alike.
bool RawClient::Fill(std::chrono::milliseconds guard) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

base::Result<Response> RawClient::ReadResponse(bool head_request) {
  Response response;
  while (true) {
    // Parsing comes before reading, because an earlier read may already have brought this
    // response; waiting for more bytes could then run into the timeout. Bytes after it stay in
    // pending_ for the next call.
    std::size_t used = ParseOne(pending_, head_request, response);
    if (used > 0) {
      pending_.erase(0, used);
      return {std::move(response), {}};
    }
    if (!Fill(kGuard)) {
      return {{}, base::Error("no complete response; got \"" + pending_ + "\"")};
    }
  }
}

// Returns what has arrived, including bytes left by ReadResponse, whatever made Fill stop.
// ReadUntilClosed reports the reason.
std::string RawClient::ReadToEnd() {
  while (Fill(kGuard)) {
  }
  return std::exchange(pending_, {});
}

// The guard limits each wait, not the whole read. On failure the bytes received so far come back
// along with the error.
base::Result<std::string> RawClient::ReadUntilClosed(std::chrono::milliseconds guard) {
  char chunk[16 * 1024];
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(guard.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {std::exchange(pending_, {}), Errno("poll")};
    if (ready == 0) return {std::exchange(pending_, {}), base::Error("recv: timed out")};
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A server that closes with input still unread causes a reset, so after some bytes this counts
    // as the end; with none received it is an error.
    if (n < 0 && errno == ECONNRESET && !pending_.empty()) break;
    if (n < 0) return {std::exchange(pending_, {}), Errno("recv")};
    if (n == 0) break;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  return {std::exchange(pending_, {}), {}};
}

// A waiting byte gives false and is consumed without reaching pending_, so read the expected
// responses first.
bool RawClient::ClosedWithin(std::chrono::milliseconds guard) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

base::Result<Response> RoundTrip(std::uint16_t port, std::string_view request) {
  RawClient client;
  if (base::Error err = client.Connect(port)) return {{}, err};
  if (base::Error err = client.Send(request)) return {{}, err};
  return client.ReadResponse();
}

base::Result<std::string> Exchange(std::uint16_t port, std::string_view request) {
  RawClient client;
  if (base::Error err = client.Connect(port)) return {"", err};
  if (base::Error err = client.Send(request)) return {"", err};
  // Ends when the server closes: if it keeps the connection open, the result is a timeout error.
  return client.ReadUntilClosed(kExchangeGuard);
}

base::Result<Response> ParseResponse(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return {{}, base::Error("no complete response head in \"" + std::string(raw) + "\"")};
  }
  Response response;
  if (base::Error err = ParseHead(raw.substr(0, head_end), response)) return {{}, err};
  response.body = std::string(raw.substr(head_end + 4));
  return {std::move(response), {}};
}

// Stops at the first response that is incomplete or malformed and drops the rest. The stream must
// hold no answers to HEAD, whose Content-Length would be taken for a body.
std::vector<Response> ParseResponses(std::string_view stream) {
  std::vector<Response> responses;
  while (true) {
    Response response;
    std::size_t used = ParseOne(stream, false, response);
    if (used == 0) return responses;
    responses.push_back(std::move(response));
    stream.remove_prefix(used);
  }
}

base::Result<Response> Fetch(std::uint16_t port, std::string_view request) {
  auto [raw, err] = Exchange(port, request);
  if (err) return {{}, err};
  return ParseResponse(raw);
}

bool Accepting(std::uint16_t port) {
  RawClient client;
  // Connect returns an error that is true on failure, hence the negation.
  return !client.Connect(port);
}

}  // namespace testkit

#include "platform/http/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/http/ascii.h"

#if defined(__SANITIZE_ADDRESS__)
#define HTTP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HTTP_TEST_ASAN 1
#endif
#endif
#ifdef HTTP_TEST_ASAN
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace http::testing {
namespace {

base::Error Errno(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// Parses one response head and body off the front of `stream`; returns the
// bytes used, or 0 when the stream holds no complete response.
std::size_t ParseOne(std::string_view stream, bool head_request, WireResponse& out) {
  std::size_t head_end = stream.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  std::string_view head = stream.substr(0, head_end + 2);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return 0;
  out = WireResponse{};
  out.status = std::stoi(std::string(status_line.substr(9, 3)));
  out.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : "");
  std::string_view fields = head.substr(line_end + 2);
  while (!fields.empty()) {
    std::size_t end = fields.find("\r\n");
    std::string_view line = fields.substr(0, end);
    fields.remove_prefix(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(TrimSpace(line.substr(colon + 1))));
  }
  std::size_t used = head_end + 4;
  bool has_body = !head_request && out.status >= 200 && out.status != 204 && out.status != 304;
  if (has_body && out.Has("Content-Length")) {
    std::size_t length = std::stoul(out.Header("Content-Length"));
    if (stream.size() < used + length) return 0;
    out.body = std::string(stream.substr(used, length));
    used += length;
  }
  return used;
}

}  // namespace

TestServer::TestServer(ServerOptions options, Dispatcher dispatcher)
    : server_(std::move(options), std::move(dispatcher)) {
  listen_error_ = server_.Listen();
  if (!listen_error_) thread_ = std::thread([this] { serve_error_ = server_.Serve(); });
}

TestServer::~TestServer() { Stop(); }

base::Error TestServer::Stop() {
  server_.Shutdown();
  if (thread_.joinable()) thread_.join();
  return serve_error_;
}

ServerOptions TestOptions() {
  ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  options.workers = 4;
  return options;
}

std::string WireResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool WireResponse::Has(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return true;
  }
  return false;
}

base::Error RawClient::Connect(std::uint16_t port, int receive_buffer) {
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
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Errno("connect");
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

base::Error RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard.count())) <= 0) return base::Error("send: timed out");
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void RawClient::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void RawClient::Reset() {
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.Reset();
}

bool RawClient::Fill(std::chrono::milliseconds guard) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

base::Result<WireResponse> RawClient::ReadResponse(bool head_request) {
  WireResponse response;
  while (true) {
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

std::string RawClient::ReadToEnd() {
  while (Fill(kGuard)) {
  }
  return std::exchange(pending_, {});
}

bool RawClient::ClosedWithin(std::chrono::milliseconds guard) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

base::Result<WireResponse> RoundTrip(std::uint16_t port, std::string_view request) {
  RawClient client;
  if (base::Error err = client.Connect(port)) return {{}, err};
  if (base::Error err = client.Send(request)) return {{}, err};
  return client.ReadResponse();
}

std::size_t HeapBytesInUse() {
#ifdef HTTP_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // Small blocks from the arenas plus the large ones mapped on their own.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::vector<WireResponse> ParseResponses(std::string_view stream) {
  std::vector<WireResponse> responses;
  while (true) {
    WireResponse response;
    std::size_t used = ParseOne(stream, false, response);
    if (used == 0) return responses;
    responses.push_back(std::move(response));
    stream.remove_prefix(used);
  }
}

}  // namespace http::testing

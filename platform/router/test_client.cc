#include "platform/router/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/fd.h"

namespace router::testing {
namespace {

// Only against hanging forever; no test measures time with it.
constexpr int kGuardSeconds = 30;

// A new TCP socket, or nothing (errno says why).
base::Fd NewSocket() { return base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

base::Error SystemError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

base::Error Connect(const base::Fd& socket, std::uint16_t port) {
  if (socket.get() < 0) return SystemError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SystemError("connect");
  }
  return base::Error();
}

base::Error SendAll(const base::Fd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return SystemError("send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return base::Error();
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return "";
}

int RawResponse::Count(std::string_view name) const {
  int count = 0;
  for (const auto& field : headers) count += EqualNoCase(field.first, name);
  return count;
}

base::Result<std::string> Exchange(std::uint16_t port, std::string_view request) {
  const base::Fd socket = NewSocket();
  if (auto err = Connect(socket, port)) return {"", err};
  const timeval guard{kGuardSeconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (auto err = SendAll(socket, request)) return {"", err};
  std::string received;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET && !received.empty()) break;
    if (n < 0) return {std::move(received), SystemError("recv")};
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(received), base::Error()};
}

base::Result<RawResponse> ParseResponse(std::string_view raw) {
  RawResponse response;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return {{}, base::Error("no complete response head in \"" + std::string(raw) + "\"")};
  }
  response.head = std::string(raw.substr(0, head_end));
  response.body = std::string(raw.substr(head_end + 4));

  std::string_view head = response.head;
  const std::size_t status_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, status_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return {{}, base::Error("bad status line \"" + std::string(status_line) + "\"")};
  }
  response.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  head.remove_prefix(status_end == std::string_view::npos ? head.size() : status_end + 2);
  while (!head.empty()) {
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return {{}, base::Error("bad header line \"" + std::string(line) + "\"")};
    }
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
    while (value.ends_with(' ') || value.ends_with('\t')) value.remove_suffix(1);
    response.headers.emplace_back(line.substr(0, colon), value);
    head.remove_prefix(std::min(line_end + 2, head.size()));
  }
  return {std::move(response), base::Error()};
}

base::Result<RawResponse> Fetch(std::uint16_t port, std::string_view request) {
  auto [raw, err] = Exchange(port, request);
  if (err) return {{}, err};
  return ParseResponse(raw);
}

bool Accepting(std::uint16_t port) {
  const base::Fd socket = NewSocket();
  return !Connect(socket, port);
}

}  // namespace router::testing

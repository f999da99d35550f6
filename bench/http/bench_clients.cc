// Client side of bench/http/run.
//
//   bench_clients free-port          prints a loopback port that is free now
//   bench_clients idle PORT COUNT    opens COUNT keep-alive connections, sends
//                                    one request on each and reads its answer,
//                                    prints "ready", and holds them until its
//                                    standard input closes
//   bench_clients upload PORT BYTES  sends one POST with a body of BYTES bytes
//                                    and prints the answer's status line
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Port and address are stored in network byte order. Port 0 asks bind to choose a port, which
// FreePort relies on.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Returns 1 so that a mode can hand it straight back as the exit status of main.
int Fail(const char* what) {
  std::fprintf(stderr, "bench_clients: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Returns a blocking, connected socket that the caller must close, or -1.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the bytes, so the view shrinks until nothing is left.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body; returns its status line.
std::string ReadResponse(int fd) {
  std::string in;
  char chunk[4096];
  while (true) {
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = in.find("Content-Length: ");
      // The value starts 16 characters after the name. A missing header gives npos, which is never
      // below head_end, so the length is 0. With head_end 60 and length 18, the response is
      // complete at 60 + 4 + 18 = 82 bytes.
      std::size_t length = at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
      if (in.size() >= head_end + 4 + length) return in.substr(0, in.find("\r\n"));
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // An end of stream or an error before the response is complete gives an empty string, which
    // callers treat as failure.
    if (n <= 0) return {};
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // getsockname replaces the 0 in addr with the port that bind picked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("free port");
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  ::close(fd);
  return 0;
}

int Idle(std::uint16_t port, long count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Every held connection costs a descriptor, so the soft limit is raised to the hard one.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::string request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (long i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) return Fail("connect");
    // Waiting for each answer here means every connection has been served once before "ready" is
    // printed.
    if (!SendAll(fd, request) || ReadResponse(fd).empty()) return Fail("first request");
    fds.push_back(fd);
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush its reader would not see "ready" while this
  // process blocks below.
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

int Upload(std::uint16_t port, unsigned long long bytes) {
  int fd = Connect(port);
  if (fd < 0) return Fail("connect");
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(bytes) +
      "\r\n\r\n";
  if (!SendAll(fd, head)) return Fail("send");
  // The same 1 MiB block is sent repeatedly, so memory use does not grow with the body.
  std::string block(1 << 20, 'u');
  for (unsigned long long sent = 0; sent < bytes;) {
    // The last piece may be shorter: 2500000 bytes go out as 1048576, 1048576 and 402848.
    std::size_t n =
        static_cast<std::size_t>(std::min<unsigned long long>(block.size(), bytes - sent));
    if (!SendAll(fd, std::string_view(block).substr(0, n))) return Fail("send body");
    sent += n;
  }
  std::string status = ReadResponse(fd);
  if (status.empty()) return Fail("response");
  std::printf("%s\n", status.c_str());
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "free-port") return FreePort();
  // argc includes the program name, so 4 means the mode and two arguments; any other count ends at
  // the usage text.
  if (mode == "idle" && argc == 4) {
    return Idle(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atol(argv[3]));
  }
  if (mode == "upload" && argc == 4) {
    return Upload(static_cast<std::uint16_t>(std::atoi(argv[2])),
                  std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: bench_clients free-port | idle PORT COUNT | upload PORT BYTES\n");
  return 2;
}

// Hostile and busy clients for bench/overload/run, against a server on
// 127.0.0.1. Every mode ends by printing its figures as "name value" lines.
//
//   overload_clients closers PORT COUNT
//       One normal request is timed; COUNT connections send "GET /" and
//       close at once, one after another; a normal request is timed; then
//       COUNT connections all send and then all close, and a normal request
//       is timed again.
//   overload_clients keepalive PORT COUNT SECONDS
//       COUNT keep-alive clients request "/" again and again, resting up to a
//       second between requests, reconnecting when the server closes; counts
//       the answers by status.
//   overload_clients nonreaders PORT COUNT SECONDS
//       COUNT connections request "/" and never read; normal requests are
//       timed meanwhile.
//   overload_clients slowheads PORT COUNT SECONDS
//       COUNT connections send a head of almost 1 MiB in pieces over SECONDS;
//       normal requests are timed meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int Connect(std::uint16_t port, bool non_blocking, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The status of the one response at the front of `in` once it is complete,
// and its length; 0 while it is not.
int CompleteResponse(const std::string& in, std::size_t& length) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.size() < 12) return 0;
  std::size_t at = in.find("Content-Length: ");
  std::size_t body = at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
  if (in.size() < head_end + 4 + body) return 0;
  length = head_end + 4 + body;
  return std::atoi(in.c_str() + 9);
}

// One normal request on a new connection: its status (0 when it failed) and
// how long it took, at most `guard`.
struct ProbeResult {
  int status = 0;
  double ms = 0;
};

ProbeResult Probe(std::uint16_t port, Clock::duration guard = 20s) {
  Clock::time_point start = Clock::now();
  ProbeResult result;
  int fd = Connect(port, false);
  if (fd >= 0 && ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) > 0) {
    std::string in;
    char chunk[65536];
    std::size_t length = 0;
    while (result.status == 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(guard - (Clock::now() - start));
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<std::size_t>(n));
      result.status = CompleteResponse(in, length);
    }
  }
  if (fd >= 0) ::close(fd);
  result.ms = Ms(Clock::now() - start);
  return result;
}

// Normal requests one after another until `stop`; prints how they fared.
class Prober {
 public:
  explicit Prober(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_.load()) {
            ProbeResult r = Probe(port);
            ++count_;
            if (r.status == 200) ++ok_;
            worst_ = std::max(worst_, r.ms);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  void Finish() {
    stop_ = true;
    thread_.join();
    std::printf("normal_requests %d\nnormal_ok %d\nnormal_worst_ms %.1f\n", count_, ok_, worst_);
  }

 private:
  std::atomic<bool> stop_ = false;
  int count_ = 0;
  int ok_ = 0;
  double worst_ = 0;
  std::thread thread_;
};

int Closers(std::uint16_t port, int count) {
  ProbeResult before = Probe(port);
  std::printf("idle_server_status %d\nidle_server_ms %.1f\n", before.status, before.ms);
  // Each client sends its request and closes straight after.
  int closers = 0;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, false);
    if (fd < 0) continue;
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) > 0) ++closers;
    ::close(fd);
  }
  ProbeResult r = Probe(port);
  std::printf("closers %d\nafter_status %d\nafter_ms %.1f\n", closers, r.status, r.ms);
  // A wave: every client sends, then every client closes, so the first
  // requests reach the workers before their clients' ends arrive.
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, false);
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  for (int fd : fds) ::close(fd);
  r = Probe(port);
  std::printf("wave_closers %zu\nafter_wave_status %d\nafter_wave_ms %.1f\n", fds.size(), r.status,
              r.ms);
  return 0;
}

int NonReaders(std::uint16_t port, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, true, 4096);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  // Connections still being accepted take the request when they can.
  std::vector<bool> sent(fds.size());
  Prober prober(port);
  Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!sent[i]) {
        sent[i] = ::send(fds[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL) > 0;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  prober.Finish();
  std::printf("nonreaders %zu\nrequests_sent %ld\n", fds.size(),
              static_cast<long>(std::count(sent.begin(), sent.end(), true)));
  for (int fd : fds) ::close(fd);
  return 0;
}

int SlowHeads(std::uint16_t port, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, true);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  // Just under the 1 MiB head limit, never ended.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: bench\r\nX-Fill: " + std::string(1020 << 10, 'a');
  std::vector<std::size_t> done(fds.size());
  Prober prober(port);
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    double share = std::min(1.0, Ms(Clock::now() - start) / Ms(end - start));
    auto due = static_cast<std::size_t>(share * static_cast<double>(head.size()));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      while (fds[i] >= 0 && done[i] < due) {
        ssize_t n = ::send(fds[i], head.data() + done[i], due - done[i], MSG_NOSIGNAL);
        if (n > 0) {
          done[i] += static_cast<std::size_t>(n);
        } else {
          if (n < 0 && errno != EAGAIN) {
            ::close(fds[i]);
            fds[i] = -1;
          }
          break;
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  prober.Finish();
  long closed = std::count(fds.begin(), fds.end(), -1);
  std::printf("slowheads %zu\nclosed_by_server %ld\n", fds.size(), closed);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

// The keep-alive clients, on one epoll loop.
class KeepAlive {
 public:
  KeepAlive(std::uint16_t port, int count)
      : port_(port), clients_(static_cast<std::size_t>(count)) {}

  int Run(int seconds) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < clients_.size(); ++i) Open(i);
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<epoll_event> events(1024);
    while (Clock::now() < end) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < n; ++e) OnEvent(events[static_cast<std::size_t>(e)].data.u64);
      Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.resting && now >= c.next) Send(i);
        if (!c.resting && now - c.sent_at > 10s) {
          ++timeouts_;
          Reopen(i);
        }
      }
    }
    // Requests still unanswered at the end.
    long waiting = 0;
    for (const Client& c : clients_) waiting += c.resting ? 0 : 1;
    std::printf("keepalive_clients %zu\n", clients_.size());
    long total = 0;
    for (auto [status, n] : statuses_) total += n;
    for (auto [status, n] : statuses_) std::printf("status_%d %ld\n", status, n);
    std::printf("answers %ld\nshare_200 %.4f\nserver_closed %ld\ntimeouts_10s %ld\n", total,
                total > 0 ? static_cast<double>(statuses_[200]) / static_cast<double>(total) : 0.0,
                closed_, timeouts_);
    std::printf("unanswered_at_end %ld\nworst_ms %.1f\n", waiting, worst_);
    return 0;
  }

 private:
  struct Client {
    int fd = -1;
    bool resting = false;
    Clock::time_point next;
    Clock::time_point sent_at;
    std::string in;
  };

  void Open(std::size_t i) {
    Client& c = clients_[i];
    c.fd = Connect(port_, true);
    c.in.clear();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (c.fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    Send(i);
  }
  void Reopen(std::size_t i) {
    if (clients_[i].fd >= 0) ::close(clients_[i].fd);
    Open(i);
  }
  void Send(std::size_t i) {
    Client& c = clients_[i];
    c.resting = false;
    c.sent_at = Clock::now();
    // Connect is still in progress on a new socket: the request waits in its
    // send buffer until the connection is accepted.
    if (c.fd >= 0) (void)::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  }
  void OnEvent(std::uint64_t i) {
    Client& c = clients_[i];
    char chunk[65536];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      ++closed_;
      return Reopen(i);
    }
    c.in.append(chunk, static_cast<std::size_t>(n));
    std::size_t length = 0;
    if (int status = CompleteResponse(c.in, length)) {
      ++statuses_[status];
      worst_ = std::max(worst_, Ms(Clock::now() - c.sent_at));
      c.in.erase(0, length);
      c.resting = true;
      c.next = Clock::now() + std::chrono::milliseconds(rest_(rng_));
    }
  }

  std::uint16_t port_;
  std::vector<Client> clients_;
  int epoll_ = -1;
  std::map<int, long> statuses_;
  long closed_ = 0;
  long timeouts_ = 0;
  double worst_ = 0;
  std::mt19937 rng_{1};
  std::uniform_int_distribution<int> rest_{0, 1000};
};

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  std::string_view mode = argc > 1 ? argv[1] : "";
  auto port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  int count = argc > 3 ? std::atoi(argv[3]) : 0;
  int seconds = argc > 4 ? std::atoi(argv[4]) : 0;
  if (mode == "closers" && argc == 4) return Closers(port, count);
  if (mode == "keepalive" && argc == 5) return KeepAlive(port, count).Run(seconds);
  if (mode == "nonreaders" && argc == 5) return NonReaders(port, count, seconds);
  if (mode == "slowheads" && argc == 5) return SlowHeads(port, count, seconds);
  std::fprintf(stderr,
               "usage: overload_clients closers PORT COUNT | keepalive|nonreaders|slowheads PORT "
               "COUNT SECONDS\n");
  return 2;
}

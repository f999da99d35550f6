#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/accept_backoff.h"
#include "platform/http/connection.h"
#include "platform/http/http.h"
#include "platform/http/loop.h"
#include "platform/http/worker_pool.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One per core this process may run on, which under a CPU mask or in a
// container can be fewer than the machine has.
int IoThreadCount(int requested) {
  if (requested > 0) return requested;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// One line to standard error in a single write, so lines of different
// threads do not interleave.
void LogLine(std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// How often each I/O thread checks its connections' deadlines: a small part
// of the shortest limit, so that a deadline is kept to within a few percent.
Loop::Clock::duration SweepInterval(const ServerOptions& options) {
  base::Duration shortest = std::min(options.read_timeout, options.write_timeout);
  base::Duration interval = std::clamp(shortest / 20, base::kMillisecond, 250 * base::kMillisecond);
  return std::chrono::duration_cast<Loop::Clock::duration>(std::chrono::nanoseconds(interval));
}

// Descriptors kept back from clients for the work of one handler: its
// database connection's socket, and while that connects, name resolution's
// socket and the files it reads (/etc/hosts, /etc/resolv.conf and the like).
constexpr std::size_t kHandlerDescriptors = 4;
// Each I/O thread's event queue, its wake-up descriptor and its timer.
constexpr std::size_t kLoopDescriptors = 3;
// The listener, the standard streams, the signal pipe and what libraries
// open on their own.
constexpr std::size_t kSpareDescriptors = 16;

// A second stop signal ends the process without waiting for anything:
// joining the workers would wait for handlers blocked on the database until
// their deadlines. A stop asked for is no failure, hence status 0; the
// kernel closes every connection.
[[noreturn]] void EndProcessAtOnce() { std::_Exit(0); }

// The soft limit on open descriptors; the largest count for none.
std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions options, Dispatcher dispatcher)
      : options_(std::move(options)),
        dispatcher_(std::move(dispatcher)),
        budget_(options_.memory_budget),
        workers_(
            std::make_unique<WorkerPool>(static_cast<std::size_t>(std::max(1, options_.workers)))),
        context_{options_, dispatcher_, *workers_, budget_, [this] { OnConnectionClosed(); }} {
    int n = IoThreadCount(options_.io_threads);
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(budget_));
    retry_timer_.emplace(loops_[0]->io());
  }

  ~Impl() {
    Shutdown();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !serving_; });
    }
    // Work not yet started is dropped; work that runs is waited for. Its
    // answers land in loops that no longer run and go with them. The pool
    // goes first: the connections its dropped work holds leave their loops.
    workers_->Stop();
    workers_->Join();
    workers_.reset();
  }

  base::Error Listen();
  std::uint16_t port() const { return port_.load(); }
  std::size_t max_connections() const { return max_connections_.load(); }
  std::size_t memory_held() const { return budget_.held(); }
  base::Error Serve();
  void Shutdown();
  void StopGracefully();

 private:
  // "tcp 127.0.0.1:8080", as the messages name the listener.
  std::string Address() const {
    std::uint16_t port = port_.load();
    return "tcp " + options_.address + ":" + std::to_string(port != 0 ? port : options_.port);
  }
  void Accept();
  void AwaitClientAtLimit();
  // Closes the connection, of all I/O threads, that has waited longest for
  // its next request, for a client that waits to be accepted.
  void MakeRoom();
  void FindOldestIdle(std::size_t next, Loop* oldest, Loop::Clock::time_point since);
  void CloseIdleIn(Loop* loop);
  void OnAccept(const error_code& ec, tcp::socket socket, Loop& target);
  // Logs the accept failure `text` and tries again after the back-off wait.
  void RetryAccept(const std::string& text);
  void OnConnectionClosed();
  // Accepts the client that waits for room, without waiting for the retry.
  void AcceptNow();
  void WaitForSignal(asio::signal_set& signals, bool first);
  void Fail(base::Error err);
  void StopLoops();

  // Declared before the loops and the workers, whose connections use them
  // until the last one has gone.
  ServerOptions options_;
  Dispatcher dispatcher_;
  // Serve waits on these; Shutdown, a failing listener, the end of a
  // graceful stop and the destructor signal through them from other
  // threads. Listen and Serve also take the lock to see acceptor_
  // consistently.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool serving_ = false;
  base::Error failure_;
  MemoryBudget budget_;
  // Open connections, counted up by the accepting thread and down by every
  // I/O thread as they close; compared with max_connections_ before each
  // accept and, once draining_, with zero.
  std::atomic<std::size_t> open_ = 0;
  std::atomic<std::size_t> max_connections_ = 0;  // set once by Listen
  std::atomic<bool> draining_ = false;            // set once by StopGracefully
  std::size_t descriptor_limit_ = 0;              // set once by Listen

  std::unique_ptr<WorkerPool> workers_;
  ServerContext context_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_timer_;
  std::atomic<std::uint16_t> port_ = 0;  // set once by Listen, read from any thread
  AcceptBackoff backoff_;                // used on the accepting thread only
  std::size_t next_loop_ = 0;            // used on the accepting thread only
  // An idle connection is being closed for the client that waits, which has
  // not been accepted yet; used on the accepting thread only.
  bool making_room_ = false;
  // A retry waits for its timer, and the count of retries scheduled, so
  // that one overtaken by AcceptNow does nothing; used on the accepting
  // thread only.
  bool retry_pending_ = false;
  std::uint64_t accept_round_ = 0;
  // Set by the accepting thread while a client waits at the limit; the
  // thread whose connection closes next takes it and has the client
  // accepted at once rather than after the retry's wait.
  std::atomic<bool> awaiting_room_ = false;
};

base::Error Server::Impl::Listen() {
  std::lock_guard lock(mu_);
  if (acceptor_) return base::Error("http: Listen called twice");
  error_code ec;
  asio::ip::address_v4 address = asio::ip::make_address_v4(options_.address, ec);
  if (ec) return base::Error("listen " + Address() + ": invalid IPv4 address");
  tcp::endpoint endpoint(address, options_.port);
  tcp::acceptor acceptor(loops_[0]->io());
  if (acceptor.open(tcp::v4(), ec))
    return base::Error("listen " + Address() + ": socket: " + ErrorText(ec));
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on stays refused.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec))
    return base::Error("listen " + Address() + ": bind: " + ErrorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return base::Error("listen " + Address() + ": listen: " + ErrorText(ec));
  }
  port_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  // Clients may use what the handlers and the server's own machinery leave.
  descriptor_limit_ = DescriptorLimit();
  std::size_t reserve =
      static_cast<std::size_t>(std::max(1, options_.workers)) * kHandlerDescriptors +
      loops_.size() * kLoopDescriptors + kSpareDescriptors;
  max_connections_ = descriptor_limit_ > reserve + 1 ? descriptor_limit_ - reserve : 1;
  return {};
}

base::Error Server::Impl::Serve() {
  {
    std::lock_guard lock(mu_);
    if (!acceptor_) return base::Error("http: Serve called without a successful Listen");
    if (serving_) return base::Error("http: Serve called twice");
    if (stop_requested_) return failure_;
    serving_ = true;
  }
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  Loop::Clock::duration sweep = SweepInterval(options_);
  for (auto& loop : loops_) {
    guards.emplace_back(loop->io().get_executor());
    asio::post(loop->io(), [&loop = *loop, sweep] { loop.StartSweeping(sweep); });
  }
  asio::post(loops_[0]->io(), [this] { Accept(); });
  std::optional<asio::signal_set> signals;
  if (options_.stop_on_signals) {
    signals.emplace(loops_[0]->io(), SIGTERM, SIGINT);
    WaitForSignal(*signals, true);
  }
  for (auto& loop : loops_) {
    threads.emplace_back([&io = loop->io()] { io.run(); });
  }

  base::Error failure;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_requested_; });
    failure = failure_;
  }

  // A pending wait for a signal would keep the first loop running.
  if (signals) {
    asio::post(loops_[0]->io(), [&signals] {
      error_code ignored;
      signals->cancel(ignored);
    });
  }
  StopLoops();
  guards.clear();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return failure;
}

void Server::Impl::StopLoops() {
  asio::post(loops_[0]->io(), [this] {
    error_code ignored;
    acceptor_->close(ignored);
    retry_timer_->cancel();
  });
  for (auto& loop : loops_) {
    asio::post(loop->io(), [&loop = *loop] { loop.Stop(); });
  }
}

void Server::Impl::Shutdown() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
  cv_.notify_all();
}

void Server::Impl::StopGracefully() {
  asio::post(loops_[0]->io(), [this] {
    if (draining_.exchange(true)) return;
    error_code ignored;
    acceptor_->close(ignored);
    retry_timer_->cancel();
    for (auto& loop : loops_) {
      asio::post(loop->io(), [&loop = *loop] { loop.Drain(); });
    }
    // With no connection open, none will close to end the stop.
    if (open_.load() == 0) Shutdown();
  });
}

void Server::Impl::OnConnectionClosed() {
  if (open_.fetch_sub(1) == 1 && draining_.load()) return Shutdown();
  if (awaiting_room_.exchange(false)) asio::post(loops_[0]->io(), [this] { AcceptNow(); });
}

void Server::Impl::AcceptNow() {
  if (draining_.load() || !retry_pending_) return;
  retry_pending_ = false;
  ++accept_round_;  // the retry that waits is not needed any more
  retry_timer_->cancel();
  Accept();
}

// The first signal stops the server gracefully, a second one at once.
void Server::Impl::WaitForSignal(asio::signal_set& signals, bool first) {
  signals.async_wait([this, &signals, first](const error_code& ec, int) {
    if (ec) return;
    if (!first) EndProcessAtOnce();
    StopGracefully();
    WaitForSignal(signals, false);
  });
}

void Server::Impl::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(err);
  stop_requested_ = true;
  cv_.notify_all();
}

void Server::Impl::Accept() {
  if (draining_.load()) return;
  if (open_.load() >= max_connections_.load()) return AwaitClientAtLimit();
  if (budget_.over()) {
    return RetryAccept("accept " + Address() + ": the memory budget of " +
                       std::to_string(budget_.limit() >> 20) + " MiB is spent (" +
                       std::to_string(budget_.held() >> 20) +
                       " MiB held for clients or being rendered)");
  }
  Loop& target = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_->async_accept(target.io(), [this, &target](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), target);
  });
}

// At the limit the listener is only watched: nothing is closed, and nothing
// logged, until a client waits to be accepted.
void Server::Impl::AwaitClientAtLimit() {
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec || draining_.load()) return;
    const std::size_t open = open_.load();
    if (open < max_connections_.load()) return Accept();
    // The client that waits is given one idle connection's descriptor; the
    // retries that follow until it is accepted close no more.
    if (!making_room_) MakeRoom();
    RetryAccept("accept " + Address() + ": " + std::to_string(open) +
                " connections open, the rest of the " + std::to_string(descriptor_limit_) +
                " descriptors is kept for handlers");
    // The next connection to close, that one or any other, lets the client in.
    awaiting_room_.store(true);
    if (open_.load() < max_connections_.load() && awaiting_room_.exchange(false)) AcceptNow();
  });
}

void Server::Impl::MakeRoom() {
  making_room_ = true;
  FindOldestIdle(0, nullptr, Loop::Clock::time_point::max());
}

// Visits the I/O threads one after another, each looking at its own
// connections, and carries the oldest idle one found so far along.
void Server::Impl::FindOldestIdle(std::size_t next, Loop* oldest, Loop::Clock::time_point since) {
  if (next == loops_.size()) return CloseIdleIn(oldest);
  Loop& loop = *loops_[next];
  asio::post(loop.io(), [this, next, &loop, oldest, since] {
    const Loop::Clock::time_point idle = loop.OldestIdleSince();
    const bool older = idle < since;
    FindOldestIdle(next + 1, older ? &loop : oldest, older ? idle : since);
  });
}

void Server::Impl::CloseIdleIn(Loop* loop) {
  auto room_not_made = [this] { asio::post(loops_[0]->io(), [this] { making_room_ = false; }); };
  if (loop == nullptr) return room_not_made();
  // The connection found may have had a request since; then the oldest one
  // idle there now goes instead, and with none the next retry looks again.
  asio::post(loop->io(), [loop, room_not_made] {
    if (!loop->CloseOldestIdle()) room_not_made();
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket, Loop& target) {
  if (!acceptor_->is_open()) return;
  if (!ec) {
    backoff_.Reset();
    making_room_ = false;
    awaiting_room_.store(false);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    open_.fetch_add(1);
    asio::post(target.io(), [this, &target, socket = std::move(socket)]() mutable {
      if (target.draining()) {
        socket.close();
        return OnConnectionClosed();
      }
      std::make_shared<Connection>(target, context_, std::move(socket))->Start();
    });
    return Accept();
  }
  std::string text = "accept " + Address() + ": " + ErrorText(ec);
  if (!IsTemporaryAcceptError(ec)) return Fail(base::Error(text));
  RetryAccept(text);
}

void Server::Impl::RetryAccept(const std::string& text) {
  base::Duration wait = backoff_.Next();
  LogLine("http: Accept error: " + text + "; retrying in " + FormatWait(wait));
  retry_timer_->expires_after(std::chrono::nanoseconds(wait));
  retry_pending_ = true;
  retry_timer_->async_wait([this, round = ++accept_round_](const error_code& wait_ec) {
    if (wait_ec || round != accept_round_) return;
    retry_pending_ = false;
    Accept();
  });
}

Server::Server(ServerOptions options, Dispatcher dispatcher)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(dispatcher))) {}

Server::~Server() = default;

base::Error Server::Listen() { return impl_->Listen(); }

std::uint16_t Server::port() const { return impl_->port(); }

base::Error Server::Serve() { return impl_->Serve(); }

void Server::Shutdown() { impl_->Shutdown(); }

void Server::StopGracefully() { impl_->StopGracefully(); }

std::size_t Server::max_connections() const { return impl_->max_connections(); }

std::size_t Server::memory_held() const { return impl_->memory_held(); }

}  // namespace http

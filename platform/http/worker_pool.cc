#include "platform/http/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace http {
namespace {

// The futex calls themselves: std::atomic's wait spins and yields first,
// which costs system calls of its own on every wait.
void SleepWhileZero(std::atomic<std::uint32_t>& word) {
  while (word.load(std::memory_order_acquire) == 0) {
    // Returns at once when the word is no longer 0, and may return early;
    // the loop tests again either way.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
              nullptr, 0);
  }
}

void WakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Blocks the stop signals in the calling thread while it lives, so that the
// threads started meanwhile inherit the mask.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  // Workers never take a stop signal: it goes to a thread that waits in its
  // I/O loop and handles it there, and a worker asleep in a futex or blocked
  // in a handler's read is neither delayed nor interrupted by one.
  const StopSignalsBlocked blocked;
  for (auto& worker : workers_) {
    worker->thread = std::thread([this, &w = *worker] { Serve(w); });
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

void WorkerPool::Post(PoolJob& job) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && idle_.empty()) {
      job.next_ = nullptr;
      (last_ != nullptr ? last_->next_ : first_) = &job;
      last_ = &job;
      return;
    }
    if (!stopped_) {
      worker = idle_.back();
      idle_.pop_back();
    }
  }
  if (worker == nullptr) return job.Drop();
  Wake(*worker, &job);
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  PoolJob* queued = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    idle.swap(idle_);
    queued = std::exchange(first_, nullptr);
    last_ = nullptr;
  }
  for (Worker* worker : idle) Wake(*worker, nullptr);
  while (queued != nullptr) {
    PoolJob* next = queued->next_;
    queued->Drop();
    queued = next;
  }
}

void WorkerPool::Join() {
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void WorkerPool::Wake(Worker& worker, PoolJob* job) {
  worker.job = job;
  worker.woken.store(1, std::memory_order_release);
  WakeOne(worker.woken);
}

void WorkerPool::Serve(Worker& self) {
  while (PoolJob* job = Next(self)) job->Run();
}

PoolJob* WorkerPool::Next(Worker& self) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return nullptr;
    if (first_ != nullptr) {
      PoolJob* job = first_;
      first_ = job->next_;
      if (first_ == nullptr) last_ = nullptr;
      return job;
    }
    self.woken.store(0, std::memory_order_relaxed);
    idle_.push_back(&self);
  }
  SleepWhileZero(self.woken);
  return self.job;
}

}  // namespace http

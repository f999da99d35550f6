// The threads that run the work of requests. A job goes straight to the
// worker that became idle last, and only that worker is woken: no thread
// wakes to find the work taken by another, and no thread waits on a lock
// that a sleeping one holds, which on a busy CPU cost a context switch each.
// A job is linked into the pool's queue by a field of its own, so posting
// one allocates nothing.
#ifndef PLATFORM_HTTP_WORKER_POOL_H_
#define PLATFORM_HTTP_WORKER_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// Something a worker runs. It may be posted again once Run has begun.
class PoolJob {
 public:
  // Runs on a worker thread.
  virtual void Run() = 0;

  // Instead of Run, for a job still queued when the pool stops.
  virtual void Drop() = 0;

 protected:
  ~PoolJob() = default;

 private:
  friend class WorkerPool;
  PoolJob* next_ = nullptr;
};

class WorkerPool {
 public:
  // Starts `threads` workers, at least one.
  explicit WorkerPool(std::size_t threads);

  // Stops the pool and joins its threads.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker that waits, or on the first to finish when all
  // are busy; jobs run in the order they were posted. After Stop the job is
  // dropped at once. Safe from any thread.
  void Post(PoolJob& job);

  // Drops the jobs that wait for a worker and lets the running ones finish;
  // the threads end then. Returns at once.
  void Stop();

  // Waits until every thread has ended; call after Stop.
  void Join();

 private:
  struct Worker {
    // 0 while the worker sleeps for a job, 1 once one is handed to it; the
    // futex word it sleeps on.
    std::atomic<std::uint32_t> woken = 0;
    PoolJob* job = nullptr;  // what it was handed; none when the pool stops
    std::thread thread;
  };

  void Serve(Worker& self);
  // The next job for `self`, waiting for one; nullptr once the pool stops.
  PoolJob* Next(Worker& self);
  static void Wake(Worker& worker, PoolJob* job);

  std::vector<std::unique_ptr<Worker>> workers_;
  // Guards what follows. It is held for a few instructions at a time, never
  // across a wait or a job, so taking it hardly ever blocks.
  std::mutex mu_;
  std::vector<Worker*> idle_;  // sleeping workers, the last to sleep at the back
  PoolJob* first_ = nullptr;   // jobs waiting for a worker, oldest first
  PoolJob* last_ = nullptr;
  bool stopped_ = false;
};

}  // namespace http

#endif  // PLATFORM_HTTP_WORKER_POOL_H_

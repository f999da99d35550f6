// The worker pool on its own: every job posted runs once, in order on a
// single worker, none is lost to a wake-up that races with a worker falling
// asleep, and a stop drops what still waits.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/worker_pool.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Only against hanging forever; nothing here measures time.
constexpr auto kGuard = 30s;

// Counts its runs and drops; a gate, while closed, holds its run.
class CountingJob final : public PoolJob {
 public:
  void Run() override {
    started.fetch_add(1, std::memory_order_release);
    if (gate_ != nullptr) gate_->wait_for(kGuard);
    if (order_ != nullptr) {
      std::lock_guard lock(*order_mu_);
      order_->push_back(id_);
    }
    runs.fetch_add(1, std::memory_order_relaxed);
    if (done_ != nullptr) done_->fetch_add(1, std::memory_order_release);
  }
  void Drop() override { drops.fetch_add(1, std::memory_order_relaxed); }

  void HoldAt(std::shared_future<void>* gate) { gate_ = gate; }
  void CountInto(std::atomic<int>* done) { done_ = done; }
  void RecordInto(int id, std::vector<int>* order, std::mutex* mu) {
    id_ = id;
    order_ = order;
    order_mu_ = mu;
  }

  std::atomic<int> started = 0;
  std::atomic<int> runs = 0;
  std::atomic<int> drops = 0;

 private:
  std::shared_future<void>* gate_ = nullptr;
  std::atomic<int>* done_ = nullptr;
  int id_ = 0;
  std::vector<int>* order_ = nullptr;
  std::mutex* order_mu_ = nullptr;
};

// Waits until `count` reaches `target`; false if the guard ran out first.
bool Reaches(const std::atomic<int>& count, int target) {
  for (auto end = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (count.load(std::memory_order_acquire) >= target) return true;
  }
  return false;
}

TEST(WorkerPool, EveryJobPostedFromManyThreadsRunsOnce) {
  constexpr int kPosters = 8;
  constexpr int kRounds = 2000;
  WorkerPool pool(4);
  std::vector<CountingJob> jobs(kPosters);
  std::atomic<int> done = 0;
  for (CountingJob& job : jobs) job.CountInto(&done);
  std::vector<std::thread> posters;
  // Each poster posts its job again once the last run of it has ended, so
  // that workers fall asleep and are woken over and over.
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        pool.Post(jobs[p]);
        while (jobs[p].runs.load(std::memory_order_acquire) <= round) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(Reaches(done, kPosters * kRounds));
  for (const CountingJob& job : jobs) {
    EXPECT_EQ(job.runs.load(), kRounds);
    EXPECT_EQ(job.drops.load(), 0);
  }
}

TEST(WorkerPool, OneWorkerRunsJobsInTheOrderPosted) {
  WorkerPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::vector<int> order;
  std::mutex order_mu;
  std::atomic<int> done = 0;
  std::vector<CountingJob> jobs(5);
  jobs[0].HoldAt(&gate);
  for (int i = 0; i < 5; ++i) {
    jobs[i].RecordInto(i, &order, &order_mu);
    jobs[i].CountInto(&done);
  }
  for (CountingJob& job : jobs) pool.Post(job);
  open.set_value();
  ASSERT_TRUE(Reaches(done, 5));
  std::lock_guard lock(order_mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A stop lets the job that runs finish, drops the ones that wait for a
// worker and any posted after it, and runs none of them.
TEST(WorkerPool, StopDropsWaitingJobsAndFinishesTheRunningOne) {
  WorkerPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  CountingJob running, waiting, late;
  running.HoldAt(&gate);
  pool.Post(running);
  ASSERT_TRUE(Reaches(running.started, 1));
  pool.Post(waiting);
  pool.Stop();
  pool.Post(late);
  open.set_value();
  pool.Join();
  EXPECT_EQ(running.runs.load(), 1);
  EXPECT_EQ(waiting.runs.load(), 0);
  EXPECT_EQ(waiting.drops.load(), 1);
  EXPECT_EQ(late.runs.load(), 0);
  EXPECT_EQ(late.drops.load(), 1);
}

}  // namespace
}  // namespace http

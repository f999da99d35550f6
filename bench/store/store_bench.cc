// Runs ArticlesForDay the way page requests do, each call on a handle and
// connection of its own, from a number of threads for a fixed time, and
// prints the rate of calls. bench/store/run sets up the database and puts
// the rate next to pgbench's for the same statement.
//
//   store_bench CALLERS SECONDS YYYY-MM-DD
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"

namespace {

struct Totals {
  std::atomic<long> calls{0};
  std::atomic<long> articles{0};
  std::atomic<long> failures{0};
};

void callUntil(const std::atomic<bool>& stop, const base::Time& day, Totals& totals) {
  while (!stop.load(std::memory_order_relaxed)) {
    auto [store, err] = database::Connect();
    if (err) {
      totals.failures.fetch_add(1);
      continue;
    }
    auto [articles, queryErr] = database::ArticlesForDay(store, day);
    if (queryErr) {
      if (totals.failures.fetch_add(1) == 0)
        std::fprintf(stderr, "%s\n", queryErr.message().c_str());
      continue;
    }
    totals.calls.fetch_add(1, std::memory_order_relaxed);
    totals.articles.fetch_add(static_cast<long>(articles.size()), std::memory_order_relaxed);
  }
}

bool parseDay(const char* text, base::Date& date) {
  int year = 0;
  char end = 0;
  return std::sscanf(text, "%4d-%2d-%2d%c", &year, &date.month, &date.day, &end) == 3 &&
         (date.year = year, date.Valid());
}

}  // namespace

int main(int argc, char** argv) {
  base::Date date;
  if (argc != 4 || std::atoi(argv[1]) < 1 || std::atoi(argv[2]) < 1 || !parseDay(argv[3], date)) {
    std::fprintf(stderr, "usage: store_bench CALLERS SECONDS YYYY-MM-DD\n");
    return 2;
  }
  const int callers = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  // Noon at UTC: a point in time whose own date is `date`.
  const base::Time day = base::Time::FromCivil({date, 12, 0, 0, 0}, 0);

  Totals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] { callUntil(stop, day, totals); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const long calls = totals.calls.load();
  std::printf(
      "callers %d calls %ld seconds %.3f rate %.1f articles_per_call %.1f failures %ld\n", callers,
      calls, elapsed, static_cast<double>(calls) / elapsed,
      calls == 0 ? 0.0 : static_cast<double>(totals.articles.load()) / static_cast<double>(calls),
      totals.failures.load());
  return totals.failures.load() == 0 && calls > 0 ? 0 : 1;
}

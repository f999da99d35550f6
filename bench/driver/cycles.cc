// Connection cycles per second and client CPU per cycle: each thread opens a
// connection, runs the home page's statement, copies every row out as the
// home page does and closes, over and over; once through the "postgres"
// driver and once through libpq, in interleaved rounds against the same
// server. CPU is the process's own (user + system) while the threads run.
//
//   driver_bench THREADS SECONDS ROUNDS TODAY TOMORROW
//
// The connection string is "host=localhost port=5432 user=dalmorin
// dbname=dalmorinweb sslmode=disable" with the password in PGPASSWORD.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"

namespace {

constexpr const char* kConnInfo =
    "host=localhost port=5432 user=dalmorin dbname=dalmorinweb sslmode=disable";
constexpr const char* kQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One row of the statement, in the types the home page reads it into.
struct Article {
  std::int64_t id = 0;
  std::string title, content, slug, url;
  std::int64_t source = 0;
  base::Time created;
};

// One cycle through the driver; false on any error.
bool DriverCycle(const std::string& today, const std::string& tomorrow) {
  auto [db, err] = sql::Open("postgres", kConnInfo);
  if (err) return false;
  auto [stmt, prepareErr] = db.Prepare(kQuery);
  if (prepareErr) return false;
  auto [rows, queryErr] = stmt.Query(today, tomorrow);
  if (queryErr) return false;
  std::vector<Article> articles;
  if (const std::int64_t count = rows.Remaining(); count > 0) {
    articles.reserve(static_cast<std::size_t>(count));
  }
  while (rows.Next()) {
    Article& a = articles.emplace_back();
    if (rows.Scan(a.id, a.title, a.content, a.slug, a.url, a.source, a.created)) return false;
  }
  return !articles.empty();
}

// One cycle through libpq; false on any error.
bool LibpqCycle(const std::string& today, const std::string& tomorrow) {
  PGconn* conn = PQconnectdb(kConnInfo);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    const char* values[] = {today.c_str(), tomorrow.c_str()};
    PGresult* res = PQexecParams(conn, kQuery, 2, nullptr, values, nullptr, nullptr, 0);
    ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0;
    std::vector<std::vector<std::string>> articles;
    articles.reserve(static_cast<std::size_t>(PQntuples(res)));
    for (int row = 0; ok && row < PQntuples(res); ++row) {
      std::vector<std::string>& a = articles.emplace_back();
      for (int column = 0; column < PQnfields(res); ++column)
        a.emplace_back(PQgetvalue(res, row, column));
    }
    PQclear(res);
  }
  PQfinish(conn);
  return ok;
}

struct Figures {
  double perSecond;
  double cpuMsPerCycle;
  long failures;
};

template <typename Cycle>
Figures Measure(int threads, int seconds, Cycle cycle) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (cycle()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long n = std::max<long>(done.load(), 1);
  return {static_cast<double>(done.load()) / wall, cpu * 1000 / static_cast<double>(n),
          failed.load()};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS ROUNDS TODAY TOMORROW\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const std::string today = argv[4];
  const std::string tomorrow = argv[5];
  std::vector<double> oursRate, oursCpu, pqRate, pqCpu;
  for (int r = 1; r <= rounds; ++r) {
    const Figures ours = Measure(threads, seconds, [&] { return DriverCycle(today, tomorrow); });
    const Figures pq = Measure(threads, seconds, [&] { return LibpqCycle(today, tomorrow); });
    std::printf(
        "round %d, %d threads: driver %.0f cycles/s, %.3f ms CPU/cycle (%ld failed); libpq %.0f "
        "cycles/s, %.3f ms CPU/cycle (%ld failed)\n",
        r, threads, ours.perSecond, ours.cpuMsPerCycle, ours.failures, pq.perSecond,
        pq.cpuMsPerCycle, pq.failures);
    oursRate.push_back(ours.perSecond);
    oursCpu.push_back(ours.cpuMsPerCycle);
    pqRate.push_back(pq.perSecond);
    pqCpu.push_back(pq.cpuMsPerCycle);
  }
  std::printf(
      "medians, %d threads: driver %.0f cycles/s, %.3f ms CPU/cycle; libpq %.0f cycles/s, %.3f "
      "ms CPU/cycle; driver/libpq: %.2fx the rate, %.2fx the CPU\n",
      threads, Median(oursRate), Median(oursCpu), Median(pqRate), Median(pqCpu),
      Median(oursRate) / Median(pqRate), Median(oursCpu) / Median(pqCpu));
  return 0;
}

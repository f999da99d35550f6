#include "platform/http/http_date.h"

#include <chrono>
#include <cstdio>

#include "platform/base/time.h"

namespace http {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each I/O thread keeps its own copy, so the cache needs no lock.
struct DateCache {
  std::int64_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};

thread_local DateCache cache;

void Format(std::int64_t unix_seconds, DateCache& out) {
  base::Civil civil = base::Time::FromUnix(unix_seconds, 0, 0).civil();
  std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  int n = std::snprintf(out.text, sizeof out.text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                        kWeekdays[weekday], civil.date.day, kMonths[civil.date.month - 1],
                        static_cast<long long>(civil.date.year), civil.hour, civil.minute,
                        civil.second);
  out.size = n > 0 ? static_cast<std::size_t>(n) : 0;
  out.second = unix_seconds;
}

}  // namespace

std::string_view FormatHttpDate(std::int64_t unix_seconds) {
  if (cache.second != unix_seconds) Format(unix_seconds, cache);
  return {cache.text, cache.size};
}

std::string_view CurrentHttpDate() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return FormatHttpDate(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace http

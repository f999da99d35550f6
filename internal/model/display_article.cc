#include <cstdio>

#include "internal/model/model.h"

namespace model {
namespace {

// Rounds a/b towards negative infinity, as the age texts round down.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

std::string MonthFirstDate(const base::Time& t) {
  const base::Civil c = t.civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04lld. %02d:%02d:%02d", c.date.month, c.date.day,
                static_cast<long long>(c.date.year), c.hour, c.minute, c.second);
  return buf;
}

}  // namespace

std::string SourceName(std::int64_t sourceId) {
  return sourceId == KlixSource ? "klix" : "starenovine";
}

std::string FormatCreatedAt(const base::Time& createdAt, const base::Time& now) {
  const base::Duration ago = now - createdAt;
  char buf[64];
  if (ago < base::kHour) {
    std::snprintf(buf, sizeof buf, "Prije %lld minuta.",
                  static_cast<long long>(FloorDiv(ago, base::kMinute)));
    return buf;
  }
  if (ago > 24 * base::kHour) return MonthFirstDate(createdAt);
  std::snprintf(buf, sizeof buf, "Prije %lld sati.", static_cast<long long>(ago / base::kHour));
  return buf;
}

void FillDisplayFields(DisplayArticle& article, const base::Time& now) {
  article.FormatedCreatedAt = FormatCreatedAt(article.CreatedAt, now);
  article.SourceName = SourceName(article.SourceId);
}

}  // namespace model

#include <charconv>
#include <cstdio>
#include <string_view>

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

std::string_view SourceLabel(std::int64_t sourceId) {
  return sourceId == KlixSource ? "klix" : "starenovine";
}

// "Prije <count><unit>" into `out`, which keeps its storage.
void AssignSentence(std::string& out, std::int64_t count, std::string_view unit) {
  // Built by hand rather than with snprintf: this runs for every article of
  // a page, and the format parser cost more than the rest of the row.
  constexpr std::string_view kPrefix = "Prije ";
  char text[kPrefix.size() + 20 + 16];
  kPrefix.copy(text, kPrefix.size());
  const auto [end, ec] = std::to_chars(text + kPrefix.size(), text + kPrefix.size() + 20, count);
  (void)ec;  // 20 characters hold any 64-bit number
  const std::size_t shown = unit.copy(end, unit.size());
  out.assign(text, static_cast<std::size_t>(end + shown - text));
}

// The age text of FormatCreatedAt into `out`.
void AssignCreatedAt(std::string& out, const base::Time& createdAt, const base::Time& now) {
  const base::Duration ago = now - createdAt;
  if (ago < base::kHour) {
    AssignSentence(out, FloorDiv(ago, base::kMinute), " minuta.");
    return;
  }
  if (ago > 24 * base::kHour) {
    out = MonthFirstDate(createdAt);
    return;
  }
  AssignSentence(out, ago / base::kHour, " sati.");
}

}  // namespace

std::string SourceName(std::int64_t sourceId) { return std::string(SourceLabel(sourceId)); }

std::string FormatCreatedAt(const base::Time& createdAt, const base::Time& now) {
  std::string text;
  AssignCreatedAt(text, createdAt, now);
  return text;
}

void FillDisplayFields(DisplayArticle& article, const base::Time& now) {
  AssignCreatedAt(article.FormatedCreatedAt, article.CreatedAt, now);
  article.SourceName.assign(SourceLabel(article.SourceId));
}

}  // namespace model

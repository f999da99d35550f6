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

}  // namespace

std::string SourceName(std::int64_t sourceId) {
  return sourceId == KlixSource ? "klix" : "starenovine";
}

std::string FormatCreatedAt(const base::Time& createdAt, const base::Time& now) {
  const base::Duration ago = now - createdAt;
  // Built by hand rather than with snprintf: this runs for every article of
  // a page, and the format parser cost more than the rest of the row.
  auto sentence = [](std::int64_t count, std::string_view unit) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
    (void)ec;  // 24 characters hold any 64-bit number
    std::string text;
    text.reserve(6 + static_cast<std::size_t>(end - digits) + unit.size());
    text.append("Prije ").append(digits, end).append(unit);
    return text;
  };
  if (ago < base::kHour) return sentence(FloorDiv(ago, base::kMinute), " minuta.");
  if (ago > 24 * base::kHour) return MonthFirstDate(createdAt);
  return sentence(ago / base::kHour, " sati.");
}

void FillDisplayFields(DisplayArticle& article, const base::Time& now) {
  article.FormatedCreatedAt = FormatCreatedAt(article.CreatedAt, now);
  article.SourceName = SourceName(article.SourceId);
}

}  // namespace model

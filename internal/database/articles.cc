#include <chrono>
#include <string>

#include "internal/database/database.h"
#include "platform/base/deadline.h"
#include "platform/base/utf8.h"

namespace database {
namespace {

// The statements keep the white space they are written with; the server ignores it.
constexpr std::string_view dayStatement = R"(
    select id,title, content, slug, original_url, source_id, created_at from articles where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;
  )";

constexpr std::string_view articleStatement = R"(
    select id,title, content, slug, original_url, source_id, created_at from articles where id = $1 and slug = $2;
  )";

// A page whose database stops answering must still get its 500 with the
// driver's timeout text out before the page's own deadline, the write limit
// past which the server closes the connection unanswered. So every wait on
// the database ends this long before it: ample for an error page to reach
// an I/O thread and be written on a loaded machine, and it leaves the
// database 14 of the 15 seconds.
constexpr auto answerMargin = std::chrono::seconds(1);

// The deadline of the page's database waits: answerMargin before the page's own.
base::DeadlineClock::time_point databaseDeadline() {
  const base::DeadlineClock::time_point page = base::CurrentDeadline();
  return page == base::kNoDeadline ? page : page - answerMargin;
}

// True when `text` is well-formed UTF-8 without a NUL: anything else can
// equal no stored slug, and the server would refuse it as a parameter.
bool isStorableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::IsValidUtf8(text);
}

// Every line feed shown as a "<br>" line break, the line feed kept after it.
std::string withLineBreaks(std::string_view content) {
  constexpr std::string_view lineBreak = "<br>\n";
  std::size_t feeds = 0;
  for (const char c : content) feeds += c == '\n';
  std::string out;
  out.reserve(content.size() + feeds * (lineBreak.size() - 1));
  for (const char c : content) {
    if (c == '\n') {
      out.append(lineBreak);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

DayBounds DayBoundsOf(const base::Time& day) {
  const base::Date todayDate = day.civil().date;
  return DayBounds{todayDate.ISO(), todayDate.AddDays(1).ISO()};
}

base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(sql::DB& store,
                                                                const base::Time& day) {
  return ArticlesForDay(store, day, base::Time::Now);
}

base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(sql::DB& store,
                                                                const base::Time& day,
                                                                const Clock& now) {
  const base::ScopedDeadline deadline(databaseDeadline());
  auto [stmt, err] = store.Prepare(dayStatement);
  if (err) return {{}, err};
  const DayBounds bounds = DayBoundsOf(day);
  auto [rows, queryErr] = stmt.Query(bounds.todayDate, bounds.tomorrowDate);
  if (queryErr) return {{}, queryErr};
  std::vector<model::DisplayArticle> articles;
  if (const std::int64_t count = rows.Remaining(); count > 0) {
    articles.reserve(static_cast<std::size_t>(count));
  }
  while (rows.Next()) {
    // Scanned in place; a row that fails to scan is taken out again.
    model::DisplayArticle& article = articles.emplace_back();
    if (auto scanErr = rows.Scan(article.ID, article.Title, article.Content, article.Slug,
                                 article.OriginalUrl, article.SourceId, article.CreatedAt)) {
      articles.pop_back();
      return {std::move(articles), scanErr};
    }
    model::FillDisplayFields(article, now());
  }
  return {std::move(articles), {}};
}

base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                std::string_view slug) {
  return ArticleByID(store, ID, slug, base::Time::Now);
}

base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                std::string_view slug, const Clock& now) {
  if (!isStorableText(slug)) return {{}, sql::ErrNoRows()};
  const base::ScopedDeadline deadline(databaseDeadline());
  auto [stmt, err] = store.Prepare(articleStatement);
  if (err) return {{}, err};
  model::DisplayArticle article;
  std::string content;
  if (auto scanErr =
          stmt.QueryRow(ID, slug).Scan(article.ID, article.Title, content, article.Slug,
                                       article.OriginalUrl, article.SourceId, article.CreatedAt)) {
    return {{}, scanErr};
  }
  article.Content = base::HTML{withLineBreaks(content)};
  model::FillDisplayFields(article, now());
  return {std::move(article), {}};
}

}  // namespace database

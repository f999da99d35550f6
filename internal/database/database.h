// The article database: opening a handle to it, and the two article queries
// the pages need.
#ifndef INTERNAL_DATABASE_DATABASE_H_
#define INTERNAL_DATABASE_DATABASE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/sql/sql.h"

namespace database {

// A new handle to the article database on localhost:5432, as user dalmorin
// with the password that DB_PASSWORD held when the process started. It does
// not contact the server: connection failures show at the first query. The
// caller closes it (or lets it go out of scope).
base::Result<sql::DB> Connect();

// The articles created on the calendar date of `day` (in its own zone) whose
// content is longer than 10 characters, highest id first, with their display
// fields filled. If a row cannot be read, the rows before it come back with
// the error.
base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(sql::DB& store,
                                                                const base::Time& day);

// The article with this id and slug, its line feeds shown as "<br>" line
// breaks; sql::ErrNoRows() when there is none.
base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                std::string_view slug);

// A source of the current time, read once for each article's display fields.
using Clock = std::function<base::Time()>;

// ArticlesForDay with the current time taken from `now`.
base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(sql::DB& store,
                                                                const base::Time& day,
                                                                const Clock& now);

// ArticleByID with the current time taken from `now`.
base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                std::string_view slug, const Clock& now);

// The texts of a day's bounds: its date and the next one, as 2021-03-09.
struct DayBounds {
  std::string todayDate;
  std::string tomorrowDate;
};

// The bounds of the calendar date of `day` in its own zone.
DayBounds DayBoundsOf(const base::Time& day);

// The connection string for `password`, which may hold blanks, quotes and
// backslashes.
std::string PsqlInfo(std::string_view password);

}  // namespace database

#endif  // INTERNAL_DATABASE_DATABASE_H_

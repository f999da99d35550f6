#include "internal/server/articles.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <utility>

#include "internal/database/database.h"
#include "internal/server/article_value.h"
#include "internal/server/templates.h"

namespace server {
namespace {

constexpr std::string_view title = "Pocetna";

// The size of the last page of one kind, from which the next one is reserved
// at once instead of growing by doubling. Every request thread reads and
// writes it, hence atomic; relaxed, since a stale size only costs a growth.
using PageSize = std::atomic<std::size_t>;
PageSize homeSize{0};
PageSize articleSize{0};

// Pages reserve at most this much ahead; a larger one grows as it is written.
// Small, since the reservation is held until the response is sent: after
// one huge article, the small pages that follow would each hold its size.
constexpr std::size_t maxReserve = std::size_t{1} << 20;

// Renders the whole page before anything is sent, so a template that fails
// half-way answers 500 with its error instead of half a page.
void renderPage(http::Response& wr, std::string_view name, const tmpl::Map& data,
                PageSize& lastSize) {
  std::string page;
  const std::size_t last = std::min(lastSize.load(std::memory_order_relaxed), maxReserve);
  page.reserve(last + last / 8);
  if (auto err = executeTemplate(page, name, data)) {
    http::WriteError(wr, err.message(), 500);
    return;
  }
  lastSize.store(page.size(), std::memory_order_relaxed);
  wr.status = 200;
  wr.body = std::move(page);
}

std::string_view varOf(const router::Vars& vars, std::string_view name) {
  const auto it = vars.find(name);
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::int64_t articleIDFrom(std::string_view digits) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return id;
}

void rootHandler(http::Response& wr, const http::Request&, const router::Vars&) {
  auto [store, err] = database::Connect();
  if (err) return http::WriteError(wr, err.message(), 500);
  auto [articles, queryErr] = database::ArticlesForDay(store, base::Time::Now());
  if (queryErr) return http::WriteError(wr, queryErr.message(), 500);
  renderPage(wr, "homeHTML", tmpl::Map{{"title", title}, {"articles", tmpl::Value::List(articles)}},
             homeSize);
}

void articleHandler(http::Response& wr, const http::Request&, const router::Vars& vars) {
  auto [store, err] = database::Connect();
  if (err) return http::WriteError(wr, err.message(), 500);
  const std::int64_t articleID = articleIDFrom(varOf(vars, "id"));
  const std::string_view articleSlug = varOf(vars, "slug");
  auto [article, lookupErr] = database::ArticleByID(store, articleID, articleSlug);
  if (lookupErr) {
    // Only "no such article" is a 404; an outage must not tell caches that
    // every article is gone.
    return http::WriteError(wr, lookupErr.message(), base::IsNotFound(lookupErr) ? 404 : 500);
  }
  renderPage(wr, "articleHTML", tmpl::Map{{"title", title}, {"article", tmpl::Value::Of(article)}},
             articleSize);
}

}  // namespace server

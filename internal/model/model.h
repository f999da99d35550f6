// The article record that carries one article to the pages, with its two
// display fields: the source label and the age text.
#ifndef INTERNAL_MODEL_MODEL_H_
#define INTERNAL_MODEL_MODEL_H_

#include <cstdint>
#include <string>

#include "platform/base/html.h"
#include "platform/base/time.h"

namespace model {

// The source id of articles that came from klix.
inline constexpr std::int64_t KlixSource = 1;

// One article as the pages show it. Templates reach the fields by these names.
struct DisplayArticle {
  std::int64_t ID = 0;            // column id
  std::string Title;              // column title
  base::HTML Content;             // column content, left unescaped in element content
  std::string Slug;               // column slug, the last segment of the article's address
  std::string OriginalUrl;        // column original_url
  std::int64_t SourceId = 0;      // column source_id
  base::Time CreatedAt;           // column created_at, in the zone it was read in
  std::string FormatedCreatedAt;  // age or date text, see FormatCreatedAt
  std::string SourceName;         // source label, see SourceName()

  friend bool operator==(const DisplayArticle&, const DisplayArticle&) = default;
};

// "klix" for KlixSource, "starenovine" for every other id.
std::string SourceName(std::int64_t sourceId);

// The age text of an article created at `createdAt`, seen at `now`:
// "Prije %d minuta." under an hour (negative ages included), "Prije %d sati."
// up to 24 hours, otherwise the creation time as "01.02.2006. 15:04:05"
// (month first) in its own zone.
std::string FormatCreatedAt(const base::Time& createdAt, const base::Time& now);

// Fills FormatedCreatedAt and SourceName from the stored fields, as seen at `now`.
void FillDisplayFields(DisplayArticle& article, const base::Time& now);

}  // namespace model

#endif  // INTERNAL_MODEL_MODEL_H_

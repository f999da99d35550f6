/*
 * Builds the table that ties the field names used in templates to the members of the article
 * record.
 */
#include "internal/server/article_value.h"

#include <iterator>

namespace server {

const tmpl::RecordType& DisplayArticleType() {
  using A = model::DisplayArticle;
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  static const tmpl::Field kFields[] = {
      tmpl::FieldOf<&A::ID>("ID"),
      tmpl::FieldOf<&A::Title>("Title"),
      tmpl::FieldOf<&A::Content>("Content"),
      tmpl::FieldOf<&A::Slug>("Slug"),
      tmpl::FieldOf<&A::OriginalUrl>("OriginalUrl"),
      tmpl::FieldOf<&A::SourceId>("SourceId"),
      tmpl::FieldOf<&A::CreatedAt>("CreatedAt"),
      tmpl::FieldOf<&A::FormatedCreatedAt>("FormatedCreatedAt"),
      tmpl::FieldOf<&A::SourceName>("SourceName"),
  };
  static const tmpl::RecordType kType{"DisplayArticle", kFields, std::size(kFields)};
  return kType;
}

}  // namespace server

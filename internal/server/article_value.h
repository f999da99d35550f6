// model::DisplayArticle as templates see it: a record whose fields keep their
// own names (ID, Title, Content, Slug, OriginalUrl, SourceId, CreatedAt,
// FormatedCreatedAt, SourceName).
#ifndef INTERNAL_SERVER_ARTICLE_VALUE_H_
#define INTERNAL_SERVER_ARTICLE_VALUE_H_

#include "internal/model/model.h"
#include "platform/template/value.h"

namespace server {

// The field table through which templates read a DisplayArticle.
const tmpl::RecordType& DisplayArticleType();

}  // namespace server

namespace tmpl {

// Lets tmpl::Value::Of(article) and tmpl::Value::List(articles) borrow articles.
template <>
struct Adapter<model::DisplayArticle> {
  static Value Of(const model::DisplayArticle& a) {
    return Value::Record(&a, server::DisplayArticleType());
  }
};

}  // namespace tmpl

#endif  // INTERNAL_SERVER_ARTICLE_VALUE_H_

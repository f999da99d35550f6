// The JSON part of the scanner, in a <script> of a JSON type
// (application/ld+json and the like): only its strings decide where a value
// lands.
#include "platform/template/scanner.h"

namespace tmpl::detail {

// JSON: only its strings matter, for where a value lands. JSON has no
// comments, regular expressions or single quotes.
void Scanner::Json(std::string_view d) {
  std::size_t k = AfterPendingEscape(d);
  while (k < d.size()) {
    const char ch = d[k];
    if (c_.state == State::kJsonStr && ch == '\\') {
      k = SkipEscape(d, k);
      continue;
    }
    if (ch == '"') c_.state = c_.state == State::kJson ? State::kJsonStr : State::kJson;
    ++k;
  }
}

}  // namespace tmpl::detail

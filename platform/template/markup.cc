#include "platform/template/markup.h"

namespace tmpl::detail {

std::size_t TagEnd(std::string_view s, std::size_t lt) {
  char quote = 0;
  char last = 0;
  for (std::size_t j = lt + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if ((c == '"' || c == '\'') && last == '=') {
      quote = c;
    } else if (c == '>') {
      return j + 1;
    }
    if (!IsHtmlSpace(c)) last = c;
  }
  return s.size();
}

std::size_t FindEndTagFold(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    const std::size_t lt = s.find("</", from);
    if (lt == std::string_view::npos) return lt;
    if (EqualFold(s.substr(lt + 2, name.size()), name)) return lt;
    from = lt + 2;
  }
}

}  // namespace tmpl::detail

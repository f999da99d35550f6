// Trusted HTML read as its text and its tags, for the escapers that keep
// only its text (in an attribute) and for excerpts. Internal to the template
// module.
#ifndef PLATFORM_TEMPLATE_MARKUP_H_
#define PLATFORM_TEMPLATE_MARKUP_H_

#include <cstddef>
#include <string_view>

#include "platform/template/chars.h"

namespace tmpl::detail {

// A tag of trusted HTML: the letters and digits of its name as written
// (empty for "<!x>" and "<?x>"), and whether it is an end tag.
struct Tag {
  std::string_view name;
  bool end = false;
};

// Where the tag starting at s[lt] == '<' ends: one past its '>', quoted
// attribute values read as such, or s.size().
std::size_t TagEnd(std::string_view s, std::size_t lt);

// The position of "</name" in any case in s from `from` on; npos if none.
std::size_t FindEndTagFold(std::string_view s, std::size_t from, std::string_view name);

// Splits `html` into runs of text, each given to on_text(std::string_view),
// and tags, each given to on_tag(Tag). A '<' that starts no tag (not
// followed by a letter, '/', '!' or '?') is text. Comments, and script and
// style elements from their start tag to the end of their end tag, are
// passed over.
template <class OnText, class OnTag>
void WalkMarkup(std::string_view html, OnText&& on_text, OnTag&& on_tag) {
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      on_text(html.substr(i));
      return;
    }
    if (lt > i) on_text(html.substr(i, lt - i));
    const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
    if (!IsAsciiAlpha(next) && next != '/' && next != '!' && next != '?') {
      on_text(html.substr(lt, 1));
      i = lt + 1;
      continue;
    }
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    i = TagEnd(html, lt);
    const bool end = next == '/';
    std::size_t name_end = lt + 1 + (end ? 1 : 0);
    while (name_end < html.size() && IsAsciiAlnum(html[name_end])) ++name_end;
    const std::size_t name_start = lt + 1 + (end ? 1 : 0);
    const Tag tag{html.substr(name_start, name_end - name_start), end};
    on_tag(tag);
    if (end) continue;
    for (std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
      if (!EqualFold(tag.name, raw)) continue;
      const std::size_t close = FindEndTagFold(html, i, raw);
      i = close == std::string_view::npos ? html.size() : TagEnd(html, close);
    }
  }
}

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_MARKUP_H_

// The shape of an HTML page as a browser's tokenizer sees it: its start tags
// with their attribute names, and its end tags, in order; text, comments and
// attribute values left out. Written apart from the escaper's own state
// machine, from the HTML tokenizer's rules, so that the fuzzer can hold the
// escaper to them: a value must never change a page's shape. Internal to
// the template module's tests and fuzzer.
#ifndef PLATFORM_TEMPLATE_HTML_SHAPE_H_
#define PLATFORM_TEMPLATE_HTML_SHAPE_H_

#include <string>
#include <string_view>

#include "platform/base/ascii.h"

namespace tmpl::shape {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
using base::IsAsciiAlpha;

// Elements whose content is text up to their end tag.
inline bool IsRawText(std::string_view name) {
  return name == "script" || name == "style" || name == "title" || name == "textarea" ||
         name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
         name == "noscript";
}

// Where "</name" followed by a blank, '/' or '>' starts in s from `from`
// (any case), or npos. A tag cut off by the end of s counts as none.
inline std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    const std::size_t after = i + 2 + name.size();
    if (after >= s.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = base::AsciiLower(s[i + 2 + k]) == name[k];
    if (same && (IsSpace(s[after]) || s[after] == '/' || s[after] == '>')) return i;
  }
  return std::string_view::npos;
}

// Reads one tag from s[i] (just after "<" or "</"); appends it to `out`
// unless the end of s cuts it off, and returns where the text after it starts
// (s.size() when cut off). `name` receives the lower-case tag name.
inline std::size_t ReadTag(std::string_view s, std::size_t i, bool end, std::string& out,
                           std::string& name) {
  name.clear();
  while (i < s.size() && !IsSpace(s[i]) && s[i] != '/' && s[i] != '>')
    name += base::AsciiLower(s[i++]);
  std::string tag = end ? "</" + name : "<" + name;
  std::string seen = " ";  // attribute names so far, blank-separated; a repeat is dropped
  while (true) {
    while (i < s.size() && (IsSpace(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return s.size();
    if (s[i] == '>') break;
    std::string attr(1, base::AsciiLower(s[i++]));  // a leading '=' belongs to the name
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=')
      attr += base::AsciiLower(s[i++]);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return s.size();
        i = close + 1;
      } else {
        while (i < s.size() && !IsSpace(s[i]) && s[i] != '>') ++i;
      }
    }
    if (seen.find(" " + attr + " ") == std::string::npos) {
      seen += attr + " ";
      tag += " " + attr;
    }
  }
  out += tag + ">";
  return i + 1;
}

// The shape of `html`: "<a href title></a><p>".
inline std::string Of(std::string_view html) {
  std::string out, name, raw;
  std::size_t i = 0;
  while (i < html.size()) {
    if (!raw.empty()) {
      const std::size_t end = FindEndTag(html, i, raw);
      if (end == std::string_view::npos) break;
      raw.clear();
      i = ReadTag(html, end + 2, true, out, name);
      continue;
    }
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    const std::string_view rest = html.substr(lt);
    if (rest.starts_with("<!--")) {
      if (rest.starts_with("<!-->")) {
        i = lt + 5;
      } else if (rest.starts_with("<!--->")) {
        i = lt + 6;
      } else {
        const std::size_t a = html.find("-->", lt + 4), b = html.find("--!>", lt + 4);
        if (a == std::string_view::npos && b == std::string_view::npos) break;
        i = a < b ? a + 3 : b + 4;
      }
      continue;
    }
    const char next = rest[1];
    if (next == '!' || next == '?' || (next == '/' && rest.size() > 2 && !IsAsciiAlpha(rest[2]))) {
      if (next == '/' && rest[2] == '>') {
        i = lt + 3;
        continue;
      }
      const std::size_t gt = html.find('>', lt);
      if (gt == std::string_view::npos) break;
      i = gt + 1;  // a bogus comment
      continue;
    }
    if (next == '/') {
      if (rest.size() == 2) break;
      i = ReadTag(html, lt + 2, true, out, name);
      continue;
    }
    if (!IsAsciiAlpha(next)) {
      i = lt + 1;
      continue;
    }
    i = ReadTag(html, lt + 1, false, out, name);
    if (name == "plaintext") break;
    if (IsRawText(name)) raw = name;
  }
  return out;
}

}  // namespace tmpl::shape

#endif  // PLATFORM_TEMPLATE_HTML_SHAPE_H_

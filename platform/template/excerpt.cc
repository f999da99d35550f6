#include "platform/template/excerpt.h"

#include <algorithm>
#include <cstdint>

#include "platform/template/chars.h"
#include "platform/template/markup.h"

namespace tmpl::detail {
namespace {

// Named references that news text carries, besides the ones DecodeReference
// knows (which stand for ASCII characters and the non-breaking space):
// punctuation and the letters of the sources' languages. Others stay as
// written.
struct TextReference {
  std::string_view name;  // without '&' and ';'
  std::uint32_t cp;
};
constexpr TextReference kTextReferences[] = {
    {"hellip", 0x2026}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"sbquo", 0x201A},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"laquo", 0xAB},
    {"raquo", 0xBB},    {"middot", 0xB7},  {"bull", 0x2022},  {"copy", 0xA9},    {"reg", 0xAE},
    {"trade", 0x2122},  {"deg", 0xB0},     {"euro", 0x20AC},  {"shy", 0xAD},     {"ccaron", 0x10D},
    {"Ccaron", 0x10C},  {"cacute", 0x107}, {"Cacute", 0x106}, {"scaron", 0x161}, {"Scaron", 0x160},
    {"zcaron", 0x17E},  {"Zcaron", 0x17D}, {"dstrok", 0x111}, {"Dstrok", 0x110}, {"eacute", 0xE9},
    {"Eacute", 0xC9},   {"auml", 0xE4},    {"ouml", 0xF6},    {"uuml", 0xFC},    {"Auml", 0xC4},
    {"Ouml", 0xD6},     {"Uuml", 0xDC},    {"szlig", 0xDF},
};

// The reference at the start of s (s[0] == '&') and its length, or 0.
std::size_t DecodeTextReference(std::string_view s, std::uint32_t* cp) {
  if (const std::size_t n = DecodeReference(s, cp); n != 0) return n;
  std::size_t end = 1;
  while (end < s.size() && IsAsciiAlnum(s[end])) ++end;
  if (end == s.size() || s[end] != ';') return 0;
  const std::string_view name = s.substr(1, end - 1);
  for (const TextReference& r : kTextReferences) {
    if (r.name == name) {
      *cp = r.cp;
      return end + 1;
    }
  }
  return 0;
}

// Elements that stand apart from the text around them, so that their tags
// (and <br>) separate words: "<p>a</p><p>b</p>" reads "a b".
constexpr std::string_view kBlocks[] = {
    "address", "article",    "aside",  "blockquote", "br",   "caption", "dd", "div", "dl",
    "dt",      "figcaption", "figure", "footer",     "h1",   "h2",      "h3", "h4",  "h5",
    "h6",      "header",     "hr",     "li",         "main", "nav",     "ol", "p",   "pre",
    "section", "table",      "td",     "th",         "tr",   "ul",
};

bool IsBlock(std::string_view name) {
  return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                     [&](std::string_view b) { return EqualFold(name, b); });
}

// Writes text with its white space folded to single blanks, none at the
// start or end.
class Folded {
 public:
  explicit Folded(std::string& out) : out_(out), start_(out.size()) {}

  void Blank() { blank_ = true; }

  void Text(std::string_view s) {
    for (const char c : s) {
      if (IsHtmlSpace(c)) {
        blank_ = true;
        continue;
      }
      if (blank_ && out_.size() > start_) out_.push_back(' ');
      blank_ = false;
      out_.push_back(c);
    }
  }

  // Text with its character references decoded.
  void Markup(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t amp = s.find('&', i);
      if (amp == std::string_view::npos) break;
      Text(s.substr(i, amp - i));
      std::uint32_t cp = 0;
      const std::size_t n = DecodeTextReference(s.substr(amp), &cp);
      if (n == 0) {
        Text("&");
        i = amp + 1;
        continue;
      }
      i = amp + n;
      if (cp == 0xA0) {
        Blank();                // a non-breaking space is a blank to a preview
      } else if (cp != 0xAD) {  // a soft hyphen is only a hint
        std::string utf8;
        AppendUtf8(utf8, cp);
        Text(utf8);
      }
    }
    Text(s.substr(i));
  }

 private:
  std::string& out_;
  std::size_t start_;
  bool blank_ = false;
};

// The length of the character at p: its UTF-8 sequence, or one byte.
std::size_t CharLength(const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  const std::size_t len = Utf8Length(p, end);
  return len == 0 ? 1 : len;
}

// Where in `text` a cut that keeps at most `max_chars` characters falls, or
// npos when the whole text fits.
std::size_t CutAt(std::string_view text, std::size_t max_chars) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  const char* limit = nullptr;  // after max_chars - 1 characters: room for the ellipsis
  std::size_t chars = 0;
  while (p < end) {
    if (chars == max_chars - 1) limit = p;
    if (chars == max_chars) break;
    p += CharLength(p, end);
    ++chars;
  }
  if (p == end) return std::string_view::npos;
  const std::size_t hard = static_cast<std::size_t>(limit - begin);
  if (text[hard] == ' ') return hard;
  const std::size_t blank = text.rfind(' ', hard);
  return blank == std::string_view::npos ? hard : blank;
}

}  // namespace

void AppendExcerpt(std::string& out, std::string_view text, bool html, std::size_t max_chars) {
  const std::size_t start = out.size();
  Folded folded(out);
  if (html) {
    WalkMarkup(
        text, [&](std::string_view run) { folded.Markup(run); },
        [&](Tag tag) {
          if (IsBlock(tag.name)) folded.Blank();
        });
  } else {
    folded.Text(text);
  }
  if (max_chars == 0) {
    out.resize(start);
    return;
  }
  const std::size_t cut = CutAt(std::string_view(out).substr(start), max_chars);
  if (cut == std::string_view::npos) return;
  std::size_t keep = start + cut;
  while (keep > start && std::string_view(" ,;:").find(out[keep - 1]) != std::string_view::npos)
    --keep;
  out.resize(keep);
  out.append(kEllipsis);
}

}  // namespace tmpl::detail

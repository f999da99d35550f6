// The scanner: runs template text through the state machine of where in an
// HTML document it stands (tags, attributes, URLs, JavaScript, CSS, raw text
// elements), writing the text out without its HTML comments.
#include <algorithm>

#include "platform/template/chars.h"
#include "platform/template/context.h"

namespace tmpl::detail {
namespace {

constexpr std::string_view kJsTypes[] = {
    "",
    "module",
    "text/javascript",
    "application/javascript",
    "application/ecmascript",
    "application/x-ecmascript",
    "application/x-javascript",
    "text/ecmascript",
    "text/javascript1.0",
    "text/javascript1.1",
    "text/javascript1.2",
    "text/javascript1.3",
    "text/javascript1.4",
    "text/javascript1.5",
    "text/jscript",
    "text/livescript",
    "text/x-ecmascript",
    "text/x-javascript",
};

// Script types whose content is JSON, a data block the browser parses
// rather than runs (or, for importmap and speculationrules, acts on).
constexpr std::string_view kJsonTypes[] = {
    "application/json",
    "application/ld+json",
    "importmap",
    "speculationrules",
};

constexpr std::string_view kUrlAttrs[] = {
    "action", "archive",    "background", "cite", "classid",  "codebase",
    "data",   "formaction", "href",       "icon", "longdesc", "manifest",
    "ping",   "poster",     "profile",    "src",  "usemap",   "xmlns",
};

// Keywords after which a '/' starts a regular expression, not a division.
// "await" and "yield" are not among them: they are also plain names outside
// async functions and generators, so a '/' after them is left undecided.
constexpr std::string_view kRegexpKeywords[] = {
    "break", "case",       "continue", "delete", "do",    "else", "export", "finally",
    "in",    "instanceof", "new",      "return", "throw", "try",  "typeof", "void",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsHtmlSpace(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (IsHtmlSpace(s.back()))) s.remove_suffix(1);
  return s;
}

// A script type in lower case without its parameters: "text/javascript".
std::string EssenceOf(std::string_view type) {
  std::string t = Lower(Trim(type));
  if (const std::size_t semi = t.find(';'); semi != std::string::npos) {
    t = std::string(Trim(std::string_view(t).substr(0, semi)));
  }
  return t;
}

template <std::size_t N>
bool OneOf(const std::string_view (&types)[N], const std::string& essence) {
  return std::find(std::begin(types), std::end(types), essence) != std::end(types);
}

bool IsJsIdentChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsSchemeChar(char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

Element ElementFor(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "script") return Element::kScript;
  if (n == "style") return Element::kStyle;
  if (n == "title") return Element::kTitle;
  if (n == "textarea") return Element::kTextarea;
  if (n == "meta") return Element::kMeta;
  if (n == "animate" || n == "set" || n == "animatemotion" || n == "animatetransform" ||
      n == "animatecolor") {
    return Element::kAnimation;
  }
  if (n == "xmp") return Element::kXmp;
  if (n == "iframe") return Element::kIframe;
  if (n == "noembed") return Element::kNoembed;
  if (n == "noframes") return Element::kNoframes;
  // A browser with scripting on reads <noscript> as raw text, one without as
  // markup; no value goes in, so both readings agree on the rest.
  if (n == "noscript") return Element::kNoscript;
  if (n == "svg") return Element::kSvg;
  if (n == "math") return Element::kMath;
  if (n == "foreignobject" || n == "desc" || n == "annotation-xml" || n == "mi" || n == "mo" ||
      n == "mn" || n == "ms" || n == "mtext") {
    return Element::kIntegration;
  }
  return Element::kNone;
}

Attr AttrFor(Element element, std::string_view raw) {
  std::string name = Lower(raw);
  if ((element == Element::kScript || element == Element::kScriptOther) && name == "type") {
    return Attr::kScriptType;
  }
  if (element == Element::kMeta && name == "content") return Attr::kMetaContent;
  if (element == Element::kMeta && name == "http-equiv") return Attr::kHttpEquiv;
  if (element == Element::kAnimation && (name == "to" || name == "from" || name == "by" ||
                                         name == "values" || name == "attributename")) {
    return Attr::kAnimation;
  }
  if (name == "srcdoc") return Attr::kSrcdoc;
  std::string_view n = name;
  if (n.substr(0, 5) == "data-") n.remove_prefix(5);
  if (const std::size_t colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return Attr::kUrl;
    n.remove_prefix(colon + 1);
  }
  if (n.substr(0, 2) == "on") return Attr::kJs;
  if (n == "style") return Attr::kCss;
  if (n.size() >= 6 && n.substr(n.size() - 6) == "srcset") return Attr::kSrcset;
  if (std::find(std::begin(kUrlAttrs), std::end(kUrlAttrs), n) != std::end(kUrlAttrs))
    return Attr::kUrl;
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return Attr::kUrl;
  }
  return Attr::kNormal;
}

}  // namespace

// The context at the start of an attribute value that ends at `delim`.
Context ValueStart(Context c, Delim delim) {
  c.delim = delim;
  c.pending_ref = false;
  switch (c.attr) {
    case Attr::kUrl:
    case Attr::kSrcset:
      c.state = State::kUrl;
      c.url = UrlPart::kStart;
      break;
    case Attr::kJs:
      c.state = State::kJs;
      c.js = JsCtx::kRegexp;
      c.js_line = JsLine::kSourceStart;
      break;
    case Attr::kCss:
      c.state = State::kCss;
      break;
    case Attr::kMetaContent:
      if (c.meta_refresh) {
        c.state = State::kUrl;
        c.url = UrlPart::kRefreshDelay;
      } else {
        c.state = State::kAttr;
      }
      break;
    default:
      c.state = State::kAttr;
      break;
  }
  return c;
}

// The context inside a tag after its attribute value ended.
Context ValueEnd(Context c) {
  c.state = State::kTag;
  c.attr = Attr::kNone;
  c.delim = Delim::kNone;
  c.url = UrlPart::kStart;
  c.js = JsCtx::kRegexp;
  c.js_line = JsLine::kMid;
  c.regexp_class = false;
  c.in_subst = false;
  c.braces = 0;
  c.pending_ref = false;
  c.escape_pending = false;
  c.end_tag_tail = 0;
  c.comment_tail = 0;
  c.scheme_len = 0;
  std::fill(std::begin(c.scheme), std::end(c.scheme), '\0');
  return c;
}

namespace {

// Where the text after a tag's '>' lands.
Context TagEnd(Context c) {
  Element element = c.end_tag ? Element::kNone : c.element;
  c = ValueEnd(c);
  c.end_tag = false;
  c.script_type_seen = false;
  c.meta_refresh = false;
  c.meta_values = false;
  c.element = element;
  if (element != Element::kScript) c.module = c.json = false;
  switch (element) {
    case Element::kScript:
      if (c.json) {
        c.state = State::kJson;
        break;
      }
      c.state = State::kJs;
      c.js_line = JsLine::kSourceStart;
      break;
    case Element::kScriptOther:
      c.state = State::kScriptOther;
      break;
    case Element::kStyle:
      c.state = State::kCss;
      break;
    case Element::kTitle:
    case Element::kTextarea:
      c.state = State::kRcdata;
      break;
    case Element::kXmp:
    case Element::kIframe:
    case Element::kNoembed:
    case Element::kNoframes:
    case Element::kNoscript:
      c.state = State::kRawText;
      break;
    default:
      c.state = State::kText;
      c.element = Element::kNone;
      break;
  }
  return c;
}

// The position of "</name" (any case) in s from `from` that ends a raw text
// element: followed by white space, '/', '>' or the end of s. npos if none.
std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    const std::size_t lt = s.find("</", from);
    if (lt == std::string_view::npos) return lt;
    const std::size_t after = lt + 2 + name.size();
    if (after <= s.size() && EqualFold(s.substr(lt + 2, name.size()), name) &&
        (after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
      return lt;
    }
    from = lt + 2;
  }
}

bool IsRegexpKeyword(std::string_view word) {
  return std::find(std::begin(kRegexpKeywords), std::end(kRegexpKeywords), word) !=
         std::end(kRegexpKeywords);
}

}  // namespace

// The element whose end tag ends the raw text at `c` (script, style, title,
// textarea content), or "".
std::string_view RawTextName(const Context& c) {
  if (c.delim != Delim::kNone) return {};
  switch (c.element) {
    case Element::kScript:
    case Element::kScriptOther:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTitle:
      return "title";
    case Element::kTextarea:
      return "textarea";
    case Element::kXmp:
      return "xmp";
    case Element::kIframe:
      return "iframe";
    case Element::kNoembed:
      return "noembed";
    case Element::kNoframes:
      return "noframes";
    case Element::kNoscript:
      return "noscript";
    default:
      return {};
  }
}

namespace {

// How much of `pattern` ("</title", "<!--") the text ends with, given that
// `matched` characters of it ended the text before. No '<' follows the
// pattern's first character, so a '<' always starts it afresh.
std::uint8_t TailAfter(std::uint8_t matched, std::string_view text, std::string_view pattern) {
  for (const char ch : text) {
    if (ch == '<') {
      matched = 1;
    } else if (matched > 0 && matched < pattern.size() && AsciiLower(ch) == pattern[matched]) {
      ++matched;
    } else {
      matched = 0;
    }
  }
  return matched;
}

// The length of the JavaScript line terminator at d[k] (LF, CR, U+2028,
// U+2029), or 0.
std::size_t JsLineTerminator(std::string_view d, std::size_t k) {
  if (d[k] == '\n' || d[k] == '\r') return 1;
  if (d.substr(k, 2) == "\xE2\x80" && k + 2 < d.size() &&
      (d[k + 2] == '\xA8' || d[k + 2] == '\xA9'))
    return 3;
  return 0;
}

// The length of the JavaScript white space at d[k] other than a line
// terminator (blanks, tab, VT, FF, NBSP, BOM and the Unicode space
// separators), or 0.
std::size_t JsSpace(std::string_view d, std::size_t k) {
  const char ch = d[k];
  if (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') return 1;
  const std::string_view rest = d.substr(k);
  if (rest.starts_with("\xC2\xA0")) return 2;  // U+00A0
  if (rest.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(rest[1]), b2 = static_cast<unsigned char>(rest[2]);
  switch (static_cast<unsigned char>(rest[0])) {
    case 0xEF:
      return b1 == 0xBB && b2 == 0xBF ? 3 : 0;  // U+FEFF
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000..U+200A, U+202F
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;                 // U+205F
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

// Where a backslash escape that starts at d[k] ends. The HTML parser turns
// CR LF into one LF before a script or style sees it, so "\" CR LF is one
// line continuation.
std::size_t EscapeEnd(std::string_view d, std::size_t k) {
  if (k + 2 < d.size() && d[k + 1] == '\r' && d[k + 2] == '\n') return k + 3;
  return k + 2;
}

// Runs one text node through the machine.
class Scanner {
 public:
  Scanner(const Context& c, std::string_view s, TextResult& r) : c_(c), s_(s), r_(r) {}

  void Run() {
    if (!s_.empty() && c_.follow != 0) CheckFollow();
    while (i_ < s_.size() && r_.error.empty()) Step();
    r_.context = c_;
  }

 private:
  void Fail(std::string message) {
    if (r_.error.empty()) {
      r_.error = std::move(message);
      r_.error_at = i_;
    }
  }

  // Fails with a message about the tag `name`, in lower case.
  void FailNaming(std::string_view before, std::string_view name, std::string_view after) {
    std::string message(before);
    message.append(Lower(name)).append(after);
    Fail(std::move(message));
  }

  // Fails at offset k of the piece of JavaScript being read.
  void FailIn(std::size_t k, std::string message) {
    if (!r_.error.empty()) return;
    Fail(std::move(message));
    r_.error_at = std::min(piece_start_ + k, s_.size());
  }

  // The start of a text after branches that ended in different places
  // must read alike after each of them (see kFollow...).
  void CheckFollow() {
    const std::uint8_t follow = c_.follow;
    c_.follow = 0;
    const char first = s_[0];
    if ((follow & kFollowValue) && (IsHtmlSpace(first) || first == '"' || first == '\'')) {
      Fail(
          "an unquoted attribute value that a branch may leave empty is followed by a blank or "
          "quote, so what follows could become the value");
      return;
    }
    if ((follow & kFollowValueEnd) && !(IsHtmlSpace(first) || first == '>')) {
      Fail(
          "an unquoted attribute value that only some branches write must be followed by a "
          "blank or '>'");
      return;
    }
    if ((follow & kFollowNameEnd) &&
        !(IsHtmlSpace(first) || first == '/' || first == '>' || first == '=')) {
      Fail("a name that only some branches end must be followed by a blank, '/' or '>'");
      return;
    }
    if (!(follow & kFollowNoEquals)) return;
    std::size_t j = 0;
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    if (j == s_.size()) {
      c_.follow = kFollowNoEquals;  // the next text decides
    } else if (s_[j] == '=') {
      Fail("an attribute value after a name that only some branches write");
    }
  }

  void Emit(std::string_view s) { r_.out.append(s); }

  void EmitTo(std::size_t end) {
    Emit(s_.substr(i_, end - i_));
    i_ = end;
  }

  void Step() {
    switch (c_.state) {
      case State::kText:
        Text();
        return;
      case State::kRcdata:
        RawText(c_.element == Element::kTitle ? "title" : "textarea");
        return;
      case State::kScriptOther:
        RawText("script");
        return;
      case State::kRawText:
        RawText(RawTextName(c_));
        return;
      case State::kHtmlCmt:
        Comment();
        return;
      case State::kBogus:
        Bogus();
        return;
      case State::kTagOpen:
        TagOpen(false);
        return;
      case State::kEndTagOpen:
        TagOpen(true);
        return;
      case State::kTagName:
        if (!IsHtmlSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') {
          Fail("a tag name is split by an action");
          return;
        }
        c_.state = State::kTag;
        return;
      case State::kTag:
        Tag();
        return;
      case State::kAttrName:
        if (!IsHtmlSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=') {
          Fail("an attribute name is split by an action");
          return;
        }
        c_.state = State::kAfterAttrName;
        return;
      case State::kAfterAttrName:
        AfterAttrName();
        return;
      case State::kBeforeValue:
        BeforeValue();
        return;
      default:
        if (c_.delim != Delim::kNone) {
          AttrValue();
        } else {
          ElementContent();
        }
        return;
    }
  }

  void Text() {
    const std::size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) {
      EmitTo(s_.size());
      return;
    }
    EmitTo(lt);
    const std::string_view rest = s_.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      if (lt > 0 && s_[lt - 1] == '<') {
        Fail(std::string(kCommentAfterLt));
        return;
      }
      i_ += 4;
      c_.state = State::kHtmlCmt;
      // "<!-->" and "<!--->" are whole comments.
      if (s_.substr(i_, 1) == ">") {
        i_ += 1;
        c_.state = State::kText;
      } else if (s_.substr(i_, 2) == "->") {
        i_ += 2;
        c_.state = State::kText;
      }
      return;
    }
    if (rest.size() == 1) {
      EmitTo(lt + 1);
      c_.state = State::kTagOpen;
      return;
    }
    const char next = rest[1];
    if (next == '/') {
      EmitTo(lt + 2);
      if (rest.size() == 2) {
        c_.state = State::kEndTagOpen;
      } else if (IsAsciiAlpha(rest[2])) {
        TagName(true);
      } else {
        c_.state = State::kBogus;
      }
      return;
    }
    if (next == '!' || next == '?') {
      // A CDATA section is text in foreign content and a bogus comment in HTML.
      if (Foreign() &&
          (rest.starts_with("<![CDATA[") || std::string_view("<![CDATA[").starts_with(rest))) {
        Fail("CDATA sections inside <svg> or <math> are not supported");
        return;
      }
      EmitTo(lt + 2);
      c_.state = State::kBogus;
      return;
    }
    EmitTo(lt + 1);
    if (IsAsciiAlpha(next)) TagName(false);
  }

  static constexpr std::string_view kCommentAfterLt =
      "an HTML comment right after \"<\": removing it would join the \"<\" to the text after "
      "it";

  // After "<" or "</" at the end of the previous text.
  void TagOpen(bool end) {
    const char c = s_[i_];
    if (!end && s_.substr(i_, 4) == "<!--") {
      Fail(std::string(kCommentAfterLt));
      return;
    }
    if (IsAsciiAlpha(c)) {
      TagName(end);
      return;
    }
    if (end) {
      c_.state = State::kBogus;
      return;
    }
    if (c == '/') {
      EmitTo(i_ + 1);
      c_.state = State::kEndTagOpen;
      return;
    }
    if (c == '!' || c == '?') {
      EmitTo(i_ + 1);
      c_.state = State::kBogus;
      return;
    }
    c_.state = State::kText;
  }

  void TagName(bool end) {
    std::size_t j = i_;
    while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    const std::string_view name = s_.substr(i_, j - i_);
    if (!end && EqualFold(name, "plaintext")) {
      Fail("<plaintext> is not supported: everything after it would be raw text");
      return;
    }
    if (Foreign() && end) {
      ForeignEndTag(name);
      if (!r_.error.empty()) return;
    }
    EmitTo(j);
    c_.end_tag = end;
    c_.self_closing = false;
    if (!end) c_.module = c_.json = false;
    c_.element = end ? Element::kNone : ElementFor(name);
    c_.state = j == s_.size() ? State::kTagName : State::kTag;
  }

  bool Foreign() const { return c_.svg > 0 || c_.math > 0; }

  // The '>' of a tag: counts foreign content in and out, then moves on.
  void CloseTag() {
    if (!c_.end_tag && !c_.self_closing) {
      std::uint8_t* count = c_.element == Element::kSvg                        ? &c_.svg
                            : c_.element == Element::kMath                     ? &c_.math
                            : c_.element == Element::kIntegration && Foreign() ? &c_.integration
                                                                               : nullptr;
      if (count != nullptr && *count == UINT8_MAX) {
        Fail("<svg> and <math> are nested too deeply");
        return;
      }
      if (count != nullptr) ++*count;
    }
    c_.self_closing = false;
    c_ = TagEnd(c_);
  }

  // An end tag `name` inside foreign content.
  void ForeignEndTag(std::string_view name) {
    const Element e = ElementFor(name);
    if ((e == Element::kSvg || e == Element::kMath) && c_.integration > 0) {
      FailNaming("</", name,
                 "> inside <foreignObject>, <desc> or a MathML text element is not supported; "
                 "close that element first");
      return;
    }
    if (e == Element::kSvg && c_.svg > 0) --c_.svg;
    if (e == Element::kMath && c_.math > 0) --c_.math;
    if (e == Element::kIntegration && c_.integration > 0) --c_.integration;
  }

  void SkipSpace() {
    std::size_t j = i_;
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    EmitTo(j);
  }

  void Tag() {
    SkipSpace();
    if (i_ == s_.size()) return;
    const char c = s_[i_];
    if (c == '>') {
      EmitTo(i_ + 1);
      CloseTag();
      return;
    }
    if (c == '/') {
      c_.self_closing = s_.substr(i_ + 1, 1) == ">";
      EmitTo(i_ + 1);
      return;
    }
    c_.self_closing = false;
    std::size_t j = i_ + 1;  // a leading '=' belongs to the name
    while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>' && s_[j] != '=')
      ++j;
    c_.attr = AttrFor(c_.element, s_.substr(i_, j - i_));
    EmitTo(j);
    c_.state = j == s_.size() ? State::kAttrName : State::kAfterAttrName;
  }

  void AfterAttrName() {
    SkipSpace();
    if (i_ == s_.size()) return;
    const char c = s_[i_];
    if (c == '=') {
      EmitTo(i_ + 1);
      c_.state = State::kBeforeValue;
    } else if (c == '>') {
      EmitTo(i_ + 1);
      CloseTag();
    } else {
      c_ = ValueEnd(c_);  // an attribute without a value; the next one starts here
    }
  }

  void BeforeValue() {
    SkipSpace();
    if (i_ == s_.size()) return;
    const char c = s_[i_];
    if (c == '>') {
      EmitTo(i_ + 1);
      CloseTag();
      return;
    }
    fresh_value_ = true;
    if (c == '"' || c == '\'') {
      EmitTo(i_ + 1);
      c_ = ValueStart(c_, c == '"' ? Delim::kDouble : Delim::kSingle);
    } else {
      c_ = ValueStart(c_, Delim::kSpace);
    }
  }

  void AttrValue() {
    std::size_t end = std::string_view::npos;
    if (c_.delim == Delim::kDouble) {
      end = s_.find('"', i_);
    } else if (c_.delim == Delim::kSingle) {
      end = s_.find('\'', i_);
    } else {
      for (std::size_t j = i_; j < s_.size(); ++j) {
        if (IsHtmlSpace(s_[j]) || s_[j] == '>') {
          end = j;
          break;
        }
      }
    }
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    const std::string_view raw = s_.substr(i_, stop - i_);
    std::string decoded;
    AppendDecoded(decoded, raw);

    if (c_.attr == Attr::kScriptType || c_.attr == Attr::kHttpEquiv) {
      if (!fresh_value_ || end == std::string_view::npos) {
        Fail(c_.attr == Attr::kScriptType ? "the type of a <script> must be written without actions"
                                          : "http-equiv must be written without actions");
        return;
      }
      if (c_.attr == Attr::kScriptType) {
        if (!c_.script_type_seen) {
          const std::string essence = EssenceOf(decoded);
          c_.json = OneOf(kJsonTypes, essence);
          c_.element =
              c_.json || OneOf(kJsTypes, essence) ? Element::kScript : Element::kScriptOther;
          c_.module = EqualFold(Trim(decoded), "module");
        }
        c_.script_type_seen = true;
      } else if (EqualFold(Trim(decoded), "refresh")) {
        if (c_.meta_values) {
          Fail("http-equiv=refresh must come before a content attribute that holds values");
          return;
        }
        c_.meta_refresh = true;
      }
    }
    piece_start_ = i_;
    EmitTo(stop);
    open_piece_ = end == std::string_view::npos;
    Language(decoded);
    if (!r_.error.empty()) return;
    c_.pending_ref = EndsInPartialReference(raw);
    if (end == std::string_view::npos) return;
    if (c_.delim != Delim::kSpace) EmitTo(i_ + 1);
    c_ = ValueEnd(c_);
  }

  // JavaScript in <script> or CSS in <style>, up to the end tag.
  void ElementContent() {
    const bool script = c_.element == Element::kScript;
    const std::string_view name = script ? "script" : "style";
    if (SplitAcross(name)) return;
    const std::size_t end = FindEndTag(s_, i_, name);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    const std::string_view piece = s_.substr(i_, stop - i_);
    if (script && piece.find("<!--") != std::string_view::npos) {
      i_ += piece.find("<!--");
      Fail(std::string(kCommentInScript));
      return;
    }
    if (!ForeignRawTextIsPlain(piece)) return;
    piece_start_ = i_;
    EmitTo(stop);
    open_piece_ = end == std::string_view::npos;
    Language(piece);
    if (!r_.error.empty()) return;
    if (end == std::string_view::npos) {
      FollowTails(piece, name);
      return;
    }
    c_ = ValueEnd(c_);
    EmitTo(i_ + 2);
    TagName(true);
  }

  // Title, textarea and non-JavaScript scripts: nothing but the end tag counts.
  void RawText(std::string_view name) {
    if (SplitAcross(name)) return;
    const std::size_t end = FindEndTag(s_, i_, name);
    if (!ForeignRawTextIsPlain(s_.substr(i_, end == std::string_view::npos ? end : end - i_)))
      return;
    if (end == std::string_view::npos) {
      FollowTails(s_.substr(i_), name);
      EmitTo(s_.size());
      return;
    }
    c_.end_tag_tail = c_.comment_tail = 0;
    EmitTo(end + 2);
    TagName(true);
  }

  // In foreign content <script>, <style>, <title> and the like are ordinary
  // elements, whose text is markup with character references; in HTML they
  // hold raw text. Where a browser leaves foreign content is hard to follow,
  // so their text there must read alike both ways: no '<' and no '&'. Values
  // are escaped without either. Fails when `text` has one.
  bool ForeignRawTextIsPlain(std::string_view text) {
    if (!Foreign()) return true;
    const std::size_t at = text.find_first_of("<&");
    if (at == std::string_view::npos) return true;
    i_ += at;
    FailNaming("'<' or '&' inside <", RawTextName(c_),
               "> in <svg> or <math> is not supported: browsers read it differently there");
    return false;
  }

  static constexpr std::string_view kCommentInScript =
      "\"<!--\" inside a <script> is not supported; remove it";

  // True, after failing, when the text completes an end tag of element
  // `name` (or, in a script, a "<!--") that began in the text before an
  // action: the browser reads it whole, while neither text holds it.
  bool SplitAcross(std::string_view name) {
    const std::string_view rest = s_.substr(i_);
    const std::string end_tag = "</" + std::string(name);
    if (c_.end_tag_tail > 0) {
      const std::string joined =
          end_tag.substr(0, c_.end_tag_tail) + std::string(rest.substr(0, end_tag.size() + 1));
      if (FindEndTag(joined, 0, name) == 0) {
        Fail("the end tag of <" + std::string(name) + "> is split by an action");
        return true;
      }
    }
    if (c_.comment_tail > 0 && c_.element == Element::kScript) {
      const std::string joined = std::string(std::string_view("<!--").substr(0, c_.comment_tail)) +
                                 std::string(rest.substr(0, 4));
      if (joined.starts_with("<!--")) {
        Fail(std::string(kCommentInScript));
        return true;
      }
    }
    return false;
  }

  // Notes how much of the end tag, or of "<!--", the raw text ends with.
  void FollowTails(std::string_view text, std::string_view name) {
    c_.end_tag_tail = TailAfter(c_.end_tag_tail, text, "</" + std::string(name));
    c_.comment_tail = name == "script" ? TailAfter(c_.comment_tail, text, "<!--") : 0;
  }

  void Comment() {
    const std::size_t a = s_.find("-->", i_);
    const std::size_t b = s_.find("--!>", i_);
    const std::size_t end = std::min(a, b);
    if (end == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    i_ = end + (end == a ? 3 : 4);
    c_.state = State::kText;
  }

  void Bogus() {
    const std::size_t gt = s_.find('>', i_);
    if (gt == std::string_view::npos) {
      EmitTo(s_.size());
      return;
    }
    EmitTo(gt + 1);
    c_.state = State::kText;
    c_.element = Element::kNone;
  }

  // The text of an attribute value or element content, in its own language.
  void Language(std::string_view d) {
    switch (c_.state) {
      case State::kUrl:
        Url(d);
        return;
      case State::kJs:
      case State::kJsDqStr:
      case State::kJsSqStr:
      case State::kJsTmpl:
      case State::kJsRegexp:
      case State::kJsLineCmt:
      case State::kJsBlockCmt:
        Js(d);
        return;
      case State::kJson:
      case State::kJsonStr:
        Json(d);
        return;
      case State::kCss:
      case State::kCssDqStr:
      case State::kCssSqStr:
      case State::kCssUrl:
      case State::kCssDqUrl:
      case State::kCssSqUrl:
      case State::kCssBlockCmt:
      case State::kCssLineCmt:
        Css(d);
        return;
      default:
        return;
    }
  }

  void Url(std::string_view d) {
    for (std::size_t k = 0; k < d.size() && r_.error.empty(); ++k) {
      if (c_.url == UrlPart::kRefreshDelay) {
        const char ch = d[k];
        if (IsAsciiDigit(ch) || ch == '.' || IsHtmlSpace(ch)) continue;
        c_.url = UrlPart::kRefreshUrl;
        if (ch == ';' || ch == ',') continue;
      }
      if (c_.url == UrlPart::kRefreshUrl) {
        const char ch = d[k];
        if (IsHtmlSpace(ch) || ch == ';' || ch == ',' || ch == '\'' || ch == '"') continue;
        c_.url = UrlPart::kStart;
        if (EqualFold(d.substr(k, 3), "url")) {
          std::size_t j = k + 3;
          while (j < d.size() && IsHtmlSpace(d[j])) ++j;
          if (j < d.size() && d[j] == '=') {
            ++j;
            while (j < d.size() && IsHtmlSpace(d[j])) ++j;
            if (j < d.size() && (d[j] == '\'' || d[j] == '"')) ++j;
            k = j - 1;
            continue;
          }
        }
      }
      UrlChar(d[k]);
    }
  }

  // One character of a URL (attribute value or CSS url()).
  void UrlChar(char ch) {
    const bool srcset = c_.attr == Attr::kSrcset;
    switch (c_.url) {
      case UrlPart::kStart:
        if (static_cast<unsigned char>(ch) <= 0x20 || (srcset && ch == ',')) return;
        if (IsAsciiAlpha(ch)) {
          c_.url = UrlPart::kScheme;
          c_.scheme_len = 1;
          c_.scheme[0] = AsciiLower(ch);
          return;
        }
        c_.url = ch == '?' ? UrlPart::kQuery : ch == '#' ? UrlPart::kFragment : UrlPart::kPath;
        return;
      case UrlPart::kScheme:
      case UrlPart::kSchemeLong:
      case UrlPart::kAfterValue:
        if (ch == '\t' || ch == '\n' || ch == '\r') return;  // URL parsers drop them
        if (IsSchemeChar(ch)) {
          if (c_.url == UrlPart::kScheme) {
            if (c_.scheme_len < sizeof c_.scheme) {
              c_.scheme[c_.scheme_len++] = AsciiLower(ch);
            } else {
              c_.url = UrlPart::kSchemeLong;
            }
          }
          return;
        }
        if (ch == ':') {
          if (c_.url == UrlPart::kAfterValue) {
            Fail("a ':' after a value in a URL could make its scheme");
            return;
          }
          const std::string_view scheme(c_.scheme, c_.scheme_len);
          const bool safe = c_.url == UrlPart::kScheme &&
                            (scheme == "http" || scheme == "https" || scheme == "mailto");
          c_.url = safe ? UrlPart::kPath : UrlPart::kUnsafe;
          c_.scheme_len = 0;
          std::fill(std::begin(c_.scheme), std::end(c_.scheme), '\0');
          return;
        }
        c_.scheme_len = 0;
        std::fill(std::begin(c_.scheme), std::end(c_.scheme), '\0');
        c_.url = ch == '?' ? UrlPart::kQuery : ch == '#' ? UrlPart::kFragment : UrlPart::kPath;
        break;
      case UrlPart::kPath:
        if (ch == '?') c_.url = UrlPart::kQuery;
        if (ch == '#') c_.url = UrlPart::kFragment;
        break;
      case UrlPart::kQuery:
      case UrlPart::kUnknown:
        if (ch == '#') c_.url = UrlPart::kFragment;
        break;
      case UrlPart::kDescriptor:
        if (ch == ',') c_.url = UrlPart::kStart;
        return;
      default:
        break;
    }
    if (srcset && c_.url != UrlPart::kStart) {
      if (ch == ',') {
        c_.url = UrlPart::kStart;
      } else if (IsHtmlSpace(ch)) {
        c_.url = UrlPart::kDescriptor;
      }
    }
  }

  // The start of `d` after an escape that the text before it left open.
  std::size_t AfterPendingEscape(std::string_view d) {
    if (!c_.escape_pending || d.empty()) return 0;
    c_.escape_pending = false;
    return d.size() > 1 && d[0] == '\r' && d[1] == '\n' ? 2 : 1;
  }

  // Past the backslash escape at d[k]; notes when d ends before its end.
  std::size_t SkipEscape(std::string_view d, std::size_t k) {
    const std::size_t end = EscapeEnd(d, k);
    if (end > d.size()) c_.escape_pending = true;
    return end;
  }

  void Js(std::string_view d) {
    std::size_t k = AfterPendingEscape(d);
    while (k < d.size() && r_.error.empty()) {
      const char ch = d[k];
      const char next = k + 1 < d.size() ? d[k + 1] : '\0';
      switch (c_.state) {
        case State::kJs:
          k = JsToken(d, k);
          continue;
        case State::kJsDqStr:
        case State::kJsSqStr: {
          const char quote = c_.state == State::kJsDqStr ? '"' : '\'';
          if (ch == '\\') {
            k = SkipEscape(d, k);
          } else if (ch == quote) {
            c_.state = State::kJs;
            c_.js = JsCtx::kDivOp;
            ++k;
          } else if (ch == '\n' || ch == '\r') {
            c_.state = State::kJs;  // an unterminated string ends at the line
            c_.js = JsCtx::kRegexp;
            c_.js_line = JsLine::kLineStart;
            ++k;
          } else {
            ++k;
          }
          continue;
        }
        case State::kJsTmpl:
          if (ch == '\\') {
            k = SkipEscape(d, k);
          } else if (ch == '`') {
            c_.state = State::kJs;
            c_.js = JsCtx::kDivOp;
            ++k;
          } else if (ch == '$' && next == '{') {
            c_.state = State::kJs;
            c_.js = JsCtx::kRegexp;
            c_.in_subst = true;
            c_.braces = 0;
            k += 2;
          } else {
            ++k;
          }
          continue;
        case State::kJsRegexp:
          if (ch == '\\') {
            k = SkipEscape(d, k);
          } else if (ch == '[') {
            c_.regexp_class = true;
            ++k;
          } else if (ch == ']') {
            c_.regexp_class = false;
            ++k;
          } else if (ch == '/' && !c_.regexp_class) {
            c_.state = State::kJs;
            c_.js = JsCtx::kDivOp;
            ++k;
          } else if (ch == '\n' || ch == '\r') {
            c_.state = State::kJs;
            c_.js = JsCtx::kRegexp;
            c_.js_line = JsLine::kLineStart;
            c_.regexp_class = false;
            ++k;
          } else {
            ++k;
          }
          continue;
        case State::kJsLineCmt:
          if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
            c_.state = State::kJs;
            c_.js_line = JsLine::kLineStart;
            k += n;
          } else {
            ++k;
          }
          continue;
        case State::kJsBlockCmt:
          // A comment keeps the line start it follows ("/* */ -->" is still a
          // comment to the end of the line); one with a line break makes one.
          if (c_.js_line == JsLine::kSourceStart) c_.js_line = JsLine::kLineStart;
          if (ch == '*' && next == '/') {
            c_.state = State::kJs;
            k += 2;
          } else if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
            c_.js_line = JsLine::kLineStart;
            k += n;
          } else {
            ++k;
          }
          continue;
        default:
          return;
      }
    }
  }

  // One token of JavaScript at d[k]; returns where the next one starts.
  std::size_t JsToken(std::string_view d, std::size_t k) {
    const char ch = d[k];
    const char next = k + 1 < d.size() ? d[k + 1] : '\0';
    if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
      c_.js_line = JsLine::kLineStart;
      return k + n;
    }
    if (const std::size_t n = JsSpace(d, k); n > 0) {
      if (c_.js_line == JsLine::kSourceStart) c_.js_line = JsLine::kLineStart;
      return k + n;
    }
    // A comment keeps the line start (see kJsBlockCmt).
    if (c_.js_line != JsLine::kMid && !(ch == '/' && next == '*')) {
      // "-->" after nothing but blanks and comments on its line, and "#!" at
      // the very start, are comments to the end of the line in a classic
      // script; a module knows only the second.
      const bool close = ch == '-' && !c_.module;
      const bool hashbang =
          ch == '#' && (c_.js_line == JsLine::kSourceStart || c_.js_line == JsLine::kUnknown);
      if ((close && d.substr(k, 3) == "-->") || (hashbang && next == '!')) {
        if (c_.js_line == JsLine::kUnknown) {
          FailIn(k,
                 "a comment that counts only at the start of a line of JavaScript, after "
                 "branches of which only some end a line");
          return k;
        }
        c_.state = State::kJsLineCmt;
        return k + (close ? 3 : 2);
      }
      if (open_piece_ && ((close && std::string_view("--").starts_with(d.substr(k))) ||
                          (hashbang && k + 1 == d.size()))) {
        FailIn(k, close ? "\"-->\" at the start of a line of JavaScript is split by an action"
                        : "\"#!\" at the start of JavaScript is split by an action");
        return k;
      }
      c_.js_line = JsLine::kMid;
    }
    switch (ch) {
      case '"':
        c_.state = State::kJsDqStr;
        return k + 1;
      case '\'':
        c_.state = State::kJsSqStr;
        return k + 1;
      case '`':
        if (c_.in_subst) {
          FailIn(k, "a template literal inside ${...} of another is not supported");
          return k;
        }
        c_.state = State::kJsTmpl;
        return k + 1;
      case '/':
        if (next == '/') {
          c_.state = State::kJsLineCmt;
          return k + 2;
        }
        if (next == '*') {
          c_.state = State::kJsBlockCmt;
          return k + 2;
        }
        if (c_.js == JsCtx::kRegexp) {
          c_.state = State::kJsRegexp;
          c_.regexp_class = false;
        } else if (c_.js == JsCtx::kDivOp) {
          c_.js = JsCtx::kRegexp;
        } else {
          FailIn(k, "'/' could start a division or a regular expression");
        }
        return k + 1;
      case '{':
        if (c_.in_subst) {
          // The count must not wrap around, or a later '}' would seem to end the ${...}.
          if (c_.braces == UINT8_MAX) {
            FailIn(k, "braces inside ${...} are nested too deeply");
            return k;
          }
          ++c_.braces;
        }
        c_.js = JsCtx::kRegexp;
        return k + 1;
      case '}':
        if (c_.in_subst) {
          if (c_.braces == 0) {
            c_.state = State::kJsTmpl;
            c_.in_subst = false;
            return k + 1;
          }
          --c_.braces;
        }
        // The end of a block ("{} /re/") or of an object literal ("x = {} / 2").
        c_.js = JsCtx::kUnknown;
        return k + 1;
      case ')':
      case ']':
        c_.js = JsCtx::kDivOp;
        return k + 1;
      case '+':
      case '-':
        // "x++ / y" divides: after an increment or decrement an operand has
        // ended, while after a lone + or - one is still to come.
        if (next == ch) {
          c_.js = JsCtx::kDivOp;
          return k + 2;
        }
        c_.js = JsCtx::kRegexp;
        return k + 1;
      case '.':
        if (IsAsciiDigit(next)) break;  // a number: ".5"
        c_.js = JsCtx::kName;
        return k + 1;
      case '?':
        if (next == '.' && !(k + 2 < d.size() && IsAsciiDigit(d[k + 2]))) {
          c_.js = JsCtx::kName;  // "a?.b", but "a?.5:1" is a conditional
          return k + 2;
        }
        c_.js = JsCtx::kRegexp;
        return k + 1;
      case '#':
        c_.js = JsCtx::kName;  // a private name: "this.#yield"
        return k + 1;
      default:
        break;
    }
    if (IsJsIdentChar(ch) || ch == '.') {
      std::size_t e = k + 1;
      while (e < d.size() && IsJsIdentChar(d[e]) && JsSpace(d, e) == 0 &&
             JsLineTerminator(d, e) == 0)
        ++e;
      const std::string_view word = d.substr(k, e - k);
      if (c_.js == JsCtx::kName || IsAsciiDigit(ch) || ch == '.') {
        c_.js = JsCtx::kDivOp;  // a property name or a number
      } else if (word == "await" || word == "yield") {
        c_.js = JsCtx::kUnknown;
      } else {
        c_.js = IsRegexpKeyword(word) ? JsCtx::kRegexp : JsCtx::kDivOp;
      }
      return e;
    }
    c_.js = JsCtx::kRegexp;
    return k + 1;
  }

  // JSON: only its strings matter, for where a value lands. JSON has no
  // comments, regular expressions or single quotes.
  void Json(std::string_view d) {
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

  void Css(std::string_view d) {
    std::size_t k = AfterPendingEscape(d);
    while (k < d.size()) {
      const char ch = d[k];
      const char next = k + 1 < d.size() ? d[k + 1] : '\0';
      switch (c_.state) {
        case State::kCss:
          if (ch == '"') {
            c_.state = State::kCssDqStr;
          } else if (ch == '\'') {
            c_.state = State::kCssSqStr;
          } else if (ch == '/' && next == '*') {
            c_.state = State::kCssBlockCmt;
            ++k;
          } else if (ch == '/' && next == '/') {
            c_.state = State::kCssLineCmt;
            ++k;
          } else if (ch == '\\') {
            k = SkipEscape(d, k);
            continue;
          } else if (ch == '(' && k >= 3 && EqualFold(d.substr(k - 3, 3), "url") &&
                     (k == 3 || !(IsAsciiAlnum(d[k - 4]) || d[k - 4] == '-' || d[k - 4] == '_'))) {
            std::size_t j = k + 1;
            while (j < d.size() && IsHtmlSpace(d[j])) ++j;
            c_.url = UrlPart::kStart;
            if (j < d.size() && (d[j] == '"' || d[j] == '\'')) {
              c_.state = d[j] == '"' ? State::kCssDqUrl : State::kCssSqUrl;
              k = j;
            } else {
              c_.state = State::kCssUrl;
              k = j - 1;
            }
          }
          ++k;
          continue;
        case State::kCssDqStr:
        case State::kCssSqStr:
          if (ch == '\\') {
            k = SkipEscape(d, k);
            continue;
          }
          // A line break ends a string too (CR and FF are CSS line breaks).
          if (ch == (c_.state == State::kCssDqStr ? '"' : '\'') || ch == '\n' || ch == '\r' ||
              ch == '\f') {
            c_.state = State::kCss;
          }
          ++k;
          continue;
        case State::kCssUrl:
        case State::kCssDqUrl:
        case State::kCssSqUrl: {
          const char close = c_.state == State::kCssUrl     ? ')'
                             : c_.state == State::kCssDqUrl ? '"'
                                                            : '\'';
          if (ch == '\\') {
            k = SkipEscape(d, k);
            continue;
          }
          if (ch == close) {
            c_.state = State::kCss;
            c_.url = UrlPart::kStart;
            c_.scheme_len = 0;
            std::fill(std::begin(c_.scheme), std::end(c_.scheme), '\0');
          } else {
            UrlChar(ch);
            if (!r_.error.empty()) return;
          }
          ++k;
          continue;
        }
        case State::kCssBlockCmt:
          if (ch == '*' && next == '/') {
            c_.state = State::kCss;
            ++k;
          }
          ++k;
          continue;
        case State::kCssLineCmt:
          if (ch == '\n') c_.state = State::kCss;
          ++k;
          continue;
        default:
          return;
      }
    }
  }

  Context c_;
  std::string_view s_;
  TextResult& r_;
  std::size_t i_ = 0;
  bool fresh_value_ = false;     // the current attribute value started in this text
  bool open_piece_ = false;      // the JavaScript or CSS being read runs to the end of this text
  std::size_t piece_start_ = 0;  // where in the text it starts
};

}  // namespace

TextResult AdvanceText(const Context& c, std::string_view text) {
  TextResult r;
  r.out.reserve(text.size());
  Scanner(c, text, r).Run();
  return r;
}

// A value right after '=' starts an unquoted attribute value.
Context ValueHere(const Context& c) {
  return c.state == State::kBeforeValue ? ValueStart(c, Delim::kSpace) : c;
}

}  // namespace tmpl::detail

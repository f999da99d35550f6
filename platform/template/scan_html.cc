// The HTML part of the scanner: element text, tags and their names,
// comments and markup declarations, <svg> and <math> content, and the
// content of script, style, title, textarea and the raw text elements up to
// their end tags, handing each attribute value and each script or style to
// the scanner of its own language.
#include <algorithm>

#include "platform/template/chars.h"
#include "platform/template/scanner.h"

namespace tmpl::detail {
namespace {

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

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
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

void Scanner::Run() {
  if (!s_.empty() && c_.follow != 0) CheckFollow();
  while (i_ < s_.size() && r_.error.empty()) Step();
  r_.context = c_;
}

void Scanner::Fail(std::string message) {
  if (r_.error.empty()) {
    r_.error = std::move(message);
    r_.error_at = i_;
  }
}

// Fails with a message about the tag `name`, in lower case.
void Scanner::FailNaming(std::string_view before, std::string_view name, std::string_view after) {
  std::string message(before);
  message.append(Lower(name)).append(after);
  Fail(std::move(message));
}

// Fails at offset k of the piece of JavaScript being read.
void Scanner::FailIn(std::size_t k, std::string message) {
  if (!r_.error.empty()) return;
  Fail(std::move(message));
  r_.error_at = std::min(piece_start_ + k, s_.size());
}

void Scanner::Step() {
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

void Scanner::Text() {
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

// After "<" or "</" at the end of the previous text.
void Scanner::TagOpen(bool end) {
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

void Scanner::TagName(bool end) {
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

// The '>' of a tag: counts foreign content in and out, then moves on.
void Scanner::CloseTag() {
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
void Scanner::ForeignEndTag(std::string_view name) {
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

// JavaScript in <script> or CSS in <style>, up to the end tag.
void Scanner::ElementContent() {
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
void Scanner::RawText(std::string_view name) {
  if (SplitAcross(name)) return;
  const std::size_t end = FindEndTag(s_, i_, name);
  if (!ForeignRawTextIsPlain(s_.substr(i_, end == std::string_view::npos ? end : end - i_))) return;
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
bool Scanner::ForeignRawTextIsPlain(std::string_view text) {
  if (!Foreign()) return true;
  const std::size_t at = text.find_first_of("<&");
  if (at == std::string_view::npos) return true;
  i_ += at;
  FailNaming("'<' or '&' inside <", RawTextName(c_),
             "> in <svg> or <math> is not supported: browsers read it differently there");
  return false;
}

// True, after failing, when the text completes an end tag of element
// `name` (or, in a script, a "<!--") that began in the text before an
// action: the browser reads it whole, while neither text holds it.
bool Scanner::SplitAcross(std::string_view name) {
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
void Scanner::FollowTails(std::string_view text, std::string_view name) {
  c_.end_tag_tail = TailAfter(c_.end_tag_tail, text, "</" + std::string(name));
  c_.comment_tail = name == "script" ? TailAfter(c_.comment_tail, text, "<!--") : 0;
}

void Scanner::Comment() {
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

void Scanner::Bogus() {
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
void Scanner::Language(std::string_view d) {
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

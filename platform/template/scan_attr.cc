// The attribute part of the scanner: attribute names and the kind of
// value each holds (URL, srcset, JavaScript, CSS, a script's type, a
// refresh), the values themselves with their character references read as
// a browser reads them, and the URLs in them and in CSS url(): scheme,
// path, query and fragment.
#include <algorithm>

#include "platform/template/chars.h"
#include "platform/template/scanner.h"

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

bool IsSchemeChar(char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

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

// The start of a text after branches that ended in different places
// must read alike after each of them (see kFollow...).
void Scanner::CheckFollow() {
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

bool Scanner::SkipSpaceToTagEnd() {
  SkipSpace();
  if (i_ == s_.size()) return true;
  if (s_[i_] != '>') return false;
  EmitTo(i_ + 1);
  CloseTag();
  return true;
}

void Scanner::Tag() {
  if (SkipSpaceToTagEnd()) return;
  const char c = s_[i_];
  if (c == '/') {
    c_.self_closing = s_.substr(i_ + 1, 1) == ">";
    EmitTo(i_ + 1);
    return;
  }
  c_.self_closing = false;
  std::size_t j = i_ + 1;  // a leading '=' belongs to the name
  while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>' && s_[j] != '=') ++j;
  c_.attr = AttrFor(c_.element, s_.substr(i_, j - i_));
  EmitTo(j);
  c_.state = j == s_.size() ? State::kAttrName : State::kAfterAttrName;
}

void Scanner::AfterAttrName() {
  if (SkipSpaceToTagEnd()) return;
  if (s_[i_] == '=') {
    EmitTo(i_ + 1);
    c_.state = State::kBeforeValue;
  } else {
    c_ = ValueEnd(c_);  // an attribute without a value; the next one starts here
  }
}

void Scanner::BeforeValue() {
  if (SkipSpaceToTagEnd()) return;
  const char c = s_[i_];
  fresh_value_ = true;
  if (c == '"' || c == '\'') {
    EmitTo(i_ + 1);
    c_ = ValueStart(c_, c == '"' ? Delim::kDouble : Delim::kSingle);
  } else {
    c_ = ValueStart(c_, Delim::kSpace);
  }
}

void Scanner::AttrValue() {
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
        c_.element = c_.json || OneOf(kJsTypes, essence) ? Element::kScript : Element::kScriptOther;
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

void Scanner::Url(std::string_view d) {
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
void Scanner::UrlChar(char ch) {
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

}  // namespace tmpl::detail

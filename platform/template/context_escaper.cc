// Escaper choice: which escapers a value needs where it lands, which places
// refuse a value, and the context after the value.
#include <algorithm>
#include <string>

#include "platform/template/context.h"

namespace tmpl::detail {
namespace {

Escaper UrlEscaper(const Context& c, std::string& err) {
  const bool srcset = c.attr == Attr::kSrcset && c.state == State::kUrl;
  switch (c.url) {
    case UrlPart::kStart:
      return srcset ? Escaper::kSrcset : Escaper::kUrlStart;
    case UrlPart::kDescriptor:
      return Escaper::kSrcset;
    case UrlPart::kScheme:
    case UrlPart::kSchemeLong:
    case UrlPart::kAfterValue:
      return srcset ? Escaper::kSrcsetPathNoColon : Escaper::kUrlPathNoColon;
    case UrlPart::kPath:
      return srcset ? Escaper::kSrcsetPath : Escaper::kUrlPath;
    case UrlPart::kQuery:
    case UrlPart::kFragment:
      return Escaper::kUrlPart;
    case UrlPart::kUnsafe:
      err = "action in a URL whose scheme is not http, https or mailto";
      return Escaper::kNone;
    case UrlPart::kUnknown:
      err = "action in a URL after branches that end in different parts of it";
      return Escaper::kNone;
    case UrlPart::kRefreshDelay:
    case UrlPart::kRefreshUrl:
      err = "action in the delay of a refresh; values may only follow \"url=\"";
      return Escaper::kNone;
  }
  return Escaper::kNone;
}

// The escapers for where a value lands, before the checks of what the text
// just before it leaves open.
std::string EscapersFor(const Context& at, Chain& chain) {
  Context c = ValueHere(at);
  chain = Chain{};
  std::string err;
  switch (c.state) {
    case State::kText:
      chain.inner = Escaper::kHtmlText;
      return "";
    case State::kRcdata:
    case State::kScriptOther:
      chain.inner = Escaper::kRcdata;
      return "";
    case State::kHtmlCmt:
    case State::kJsLineCmt:
    case State::kJsBlockCmt:
    case State::kCssBlockCmt:
    case State::kCssLineCmt:
      chain.inner = Escaper::kDrop;
      return "";
    case State::kBogus:
      return "action inside a markup declaration";
    case State::kRawText:
      return "action inside <" + std::string(RawTextName(c)) +
             ">, whose content a browser reads as raw text";
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return "action inside a tag name";
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
      return "action inside an attribute name";
    case State::kAttr:
      if (c.attr == Attr::kScriptType) return "action in the type of a <script>";
      if (c.attr == Attr::kHttpEquiv) return "action in http-equiv";
      if (c.attr == Attr::kSrcdoc) return "action in srcdoc, which holds a whole HTML document";
      if (c.attr == Attr::kAnimation)
        return "action in an SVG animation attribute, which can set a URL";
      break;
    case State::kUrl:
    case State::kCssUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
      chain.inner = UrlEscaper(c, err);
      if (!err.empty()) return err;
      break;
    case State::kJs:
      chain.inner = Escaper::kJsValue;
      break;
    case State::kJsDqStr:
    case State::kJsSqStr:
      chain.inner = Escaper::kJsString;
      break;
    case State::kJsTmpl:
      chain.inner = Escaper::kJsTemplate;
      break;
    case State::kJsRegexp:
      chain.inner = Escaper::kJsRegexp;
      break;
    // The JavaScript literals the engine writes are JSON: strings with only
    // JSON's escapes, numbers, true, false, null, arrays and objects.
    case State::kJson:
      chain.inner = Escaper::kJsValue;
      break;
    case State::kJsonStr:
      chain.inner = Escaper::kJsString;
      break;
    case State::kCss:
      chain.inner = Escaper::kCssValue;
      break;
    case State::kCssDqStr:
    case State::kCssSqStr:
      chain.inner = Escaper::kCssString;
      break;
    case State::kBeforeValue:
      return "action before an attribute value";
  }
  if (c.delim == Delim::kNone) return "";
  // A refresh's content is a URL, where a completed reference could hide a
  // scheme; other content is only text.
  const bool text_attr =
      c.attr == Attr::kNormal || (c.attr == Attr::kMetaContent && !c.meta_refresh);
  if (c.pending_ref && !text_attr) {
    return "action right after an unfinished character reference";
  }
  chain.outer = c.delim == Delim::kSpace ? Escaper::kAttrUnquoted : Escaper::kAttr;
  return "";
}

// In the content of script, style, title or textarea, a value after "</"
// and part of the element's name could complete its end tag, and so could
// one after a bare "<" whose escaper leaves '/' as it is; in a script a
// value after "<!" or "<!-" could complete "<!--", which changes where the
// script ends.
std::string RawTextRisk(const Context& c, Escaper e) {
  const std::string_view name = RawTextName(c);
  if (name.empty()) return "";
  const bool keeps_slash = e == Escaper::kRcdata || e == Escaper::kUrlStart ||
                           e == Escaper::kUrlPath || e == Escaper::kUrlPathNoColon;
  if (c.end_tag_tail >= 2 || (c.end_tag_tail == 1 && keeps_slash)) {
    return "action right after \"<\" or \"</\" in <" + std::string(name) +
           ">, where its value could complete the end tag";
  }
  if (name == "script" && (c.comment_tail == 2 || c.comment_tail == 3) && e != Escaper::kJsValue) {
    return "action right after \"<!\" in a <script>, where its value could complete \"<!--\"";
  }
  return "";
}

}  // namespace

std::string ChainFor(const Context& at, Chain& chain) {
  if (std::string err = EscapersFor(at, chain); !err.empty()) return err;
  if (chain.inner == Escaper::kDrop) return "";
  if (at.escape_pending) return "action right after a backslash, which would escape the value";
  if (std::string err = RawTextRisk(at, chain.inner); !err.empty()) return err;
  // After branches of which one began the unquoted value and one did not, the
  // value may start it too.
  chain.starts_unquoted = at.state == State::kBeforeValue || (at.follow & kFollowValue) != 0;
  return "";
}

Context AfterValue(const Context& at) {
  Context c = ValueHere(at);
  c.pending_ref = false;
  c.end_tag_tail = 0;
  c.comment_tail = 0;
  c.follow = 0;
  c.js_line = JsLine::kMid;
  switch (c.state) {
    case State::kJs:
      c.js = JsCtx::kDivOp;
      break;
    case State::kAttr:
      if (c.attr == Attr::kMetaContent) c.meta_values = true;
      break;
    case State::kUrl:
    case State::kCssUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
      if (c.url == UrlPart::kStart || c.url == UrlPart::kScheme || c.url == UrlPart::kSchemeLong) {
        c.url = UrlPart::kAfterValue;
        c.scheme_len = 0;
        std::fill(std::begin(c.scheme), std::end(c.scheme), '\0');
      }
      break;
    default:
      break;
  }
  return c;
}

}  // namespace tmpl::detail

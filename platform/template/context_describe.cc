// The names of contexts in error messages: "a JavaScript string in an
// attribute value".
#include <string>

#include "platform/template/context.h"

namespace tmpl::detail {
namespace {

const char* StateName(State s) {
  switch (s) {
    case State::kText:
      return "element text";
    case State::kRcdata:
      return "<title> or <textarea> text";
    case State::kScriptOther:
      return "non-JavaScript <script> text";
    case State::kRawText:
      return "raw text";
    case State::kHtmlCmt:
      return "an HTML comment";
    case State::kBogus:
      return "a markup declaration";
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return "a tag name";
    case State::kTag:
      return "a tag";
    case State::kAttrName:
    case State::kAfterAttrName:
      return "an attribute name";
    case State::kBeforeValue:
      return "an attribute before its value";
    case State::kAttr:
      return "an attribute value";
    case State::kUrl:
      return "a URL";
    case State::kJs:
      return "JavaScript";
    case State::kJsDqStr:
    case State::kJsSqStr:
      return "a JavaScript string";
    case State::kJsTmpl:
      return "a JavaScript template literal";
    case State::kJsRegexp:
      return "a JavaScript regular expression";
    case State::kJsLineCmt:
    case State::kJsBlockCmt:
      return "a JavaScript comment";
    case State::kJson:
      return "JSON";
    case State::kJsonStr:
      return "a JSON string";
    case State::kCss:
      return "CSS";
    case State::kCssDqStr:
    case State::kCssSqStr:
      return "a CSS string";
    case State::kCssUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
      return "a CSS url()";
    case State::kCssBlockCmt:
    case State::kCssLineCmt:
      return "a CSS comment";
  }
  return "?";
}

}  // namespace

std::string Describe(const Context& c) {
  std::string s = StateName(c.state);
  // JavaScript and CSS live in elements and in attributes; say which.
  if (c.delim != Delim::kNone && c.state >= State::kJs) s += " in an attribute value";
  return s;
}

}  // namespace tmpl::detail

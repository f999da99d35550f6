// The scanner that runs template text through the state machine of
// context.h, one piece of text at a time, writing it out without its HTML
// comments. Its steps are split by the language they read: scan_html.cc
// (text, tags, comments, raw text and the hand-over to the other
// languages), scan_attr.cc (attribute names and values, URLs), scan_js.cc,
// scan_css.cc and scan_json.cc. Internal to the template module.
#ifndef PLATFORM_TEMPLATE_SCANNER_H_
#define PLATFORM_TEMPLATE_SCANNER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/template/chars.h"
#include "platform/template/context.h"

namespace tmpl::detail {

// s in ASCII lower case.
std::string Lower(std::string_view s);

// The position of "</name" (any case) in s from `from` that ends a raw text
// element: followed by white space, '/', '>' or the end of s. npos if none.
std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name);

// Runs one text node through the machine.
class Scanner {
 public:
  Scanner(const Context& c, std::string_view s, TextResult& r) : c_(c), s_(s), r_(r) {}

  // Scans the whole text into the result: its output, its end context, or
  // the first error.
  void Run();

 private:
  // Errors (scan_html.cc): the first one wins, at the current offset, at one
  // naming a tag, or at offset k of the piece of script or style being read.
  void Fail(std::string message);
  void FailNaming(std::string_view before, std::string_view name, std::string_view after);
  void FailIn(std::size_t k, std::string message);

  void Emit(std::string_view s) { r_.out.append(s); }
  void EmitTo(std::size_t end) {
    Emit(s_.substr(i_, end - i_));
    i_ = end;
  }
  void SkipSpace() {
    std::size_t j = i_;
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    EmitTo(j);
  }

  // HTML (scan_html.cc): one step in the current state, text, tags and
  // their ends, foreign content, the content of script, style and the raw
  // text elements, comments, and the hand-over of a value or content to its
  // own language.
  void Step();
  void Text();
  void TagOpen(bool end);
  void TagName(bool end);
  bool Foreign() const { return c_.svg > 0 || c_.math > 0; }
  void CloseTag();
  void ForeignEndTag(std::string_view name);
  void ElementContent();
  void RawText(std::string_view name);
  bool ForeignRawTextIsPlain(std::string_view text);
  bool SplitAcross(std::string_view name);
  void FollowTails(std::string_view text, std::string_view name);
  void Comment();
  void Bogus();
  void Language(std::string_view d);

  static constexpr std::string_view kCommentAfterLt =
      "an HTML comment right after \"<\": removing it would join the \"<\" to the text after "
      "it";
  static constexpr std::string_view kCommentInScript =
      "\"<!--\" inside a <script> is not supported; remove it";

  // Attributes (scan_attr.cc): what the text after branches must begin with,
  // attribute names, values and the URLs in them.
  void CheckFollow();
  bool SkipSpaceToTagEnd();  // blanks, then a '>' closes the tag; true when this step is done
  void Tag();
  void AfterAttrName();
  void BeforeValue();
  void AttrValue();
  void Url(std::string_view d);
  void UrlChar(char ch);

  // JavaScript (scan_js.cc), with the backslash escapes that CSS and JSON
  // strings share.
  std::size_t AfterPendingEscape(std::string_view d);
  std::size_t SkipEscape(std::string_view d, std::size_t k);
  void Js(std::string_view d);
  std::size_t JsToken(std::string_view d, std::size_t k);

  void Css(std::string_view d);   // scan_css.cc
  void Json(std::string_view d);  // scan_json.cc

  Context c_;
  std::string_view s_;
  TextResult& r_;
  std::size_t i_ = 0;
  bool fresh_value_ = false;     // the current attribute value started in this text
  bool open_piece_ = false;      // the JavaScript or CSS being read runs to the end of this text
  std::size_t piece_start_ = 0;  // where in the text it starts
};

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_SCANNER_H_

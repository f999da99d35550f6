// Where in an HTML document a piece of template output lands, and how the
// template text moves from one such place to the next. Internal to the
// template module.
#ifndef PLATFORM_TEMPLATE_CONTEXT_H_
#define PLATFORM_TEMPLATE_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

enum class State : std::uint8_t {
  kText,           // element content
  kRcdata,         // <title> or <textarea> content
  kScriptOther,    // content of a <script> whose type is neither JavaScript nor JSON
  kRawText,        // content of <xmp>, <iframe>, <noembed>, <noframes>, <noscript>: no values
  kHtmlCmt,        // <!-- ... -->, dropped from the output
  kBogus,          // <!DOCTYPE ...>, <?...>, </ ...>: up to the next '>'
  kTagOpen,        // after a '<' that ended a text
  kEndTagOpen,     // after a "</" that ended a text
  kTagName,        // inside a tag name
  kTag,            // inside a tag, between attributes
  kAttrName,       // inside an attribute name
  kAfterAttrName,  // after an attribute name
  kBeforeValue,    // after '='
  kAttr,           // inside an attribute value without a language of its own
  kUrl,            // inside a URL attribute value
  // JavaScript, JSON and CSS states come last (Describe relies on it).
  kJs,           // JavaScript, between tokens
  kJsDqStr,      // JavaScript "string"
  kJsSqStr,      // JavaScript 'string'
  kJsTmpl,       // JavaScript `template literal`
  kJsRegexp,     // JavaScript /regular expression/
  kJsLineCmt,    // JavaScript // comment
  kJsBlockCmt,   // JavaScript /* comment */
  kJson,         // JSON in a <script> of a JSON type, between tokens
  kJsonStr,      // JSON "string"
  kCss,          // CSS, between tokens
  kCssDqStr,     // CSS "string"
  kCssSqStr,     // CSS 'string'
  kCssUrl,       // CSS url(unquoted)
  kCssDqUrl,     // CSS url("quoted")
  kCssSqUrl,     // CSS url('quoted')
  kCssBlockCmt,  // CSS /* comment */
  kCssLineCmt,   // CSS // comment (not CSS, but browsers have differed; treated as one)
};

// How the current attribute value ends.
enum class Delim : std::uint8_t { kNone, kDouble, kSingle, kSpace };

// The element whose tag or content we are in, where it matters.
enum class Element : std::uint8_t {
  kNone,
  kScript,
  kScriptOther,
  kStyle,
  kTitle,
  kTextarea,
  kMeta,
  kAnimation,  // SVG animate, set, animateMotion, animateTransform, animateColor
  kXmp,        // the raw text elements that hold no values
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kSvg,  // <svg> and <math> start foreign content
  kMath,
  kIntegration,  // inside foreign content, an element whose content is HTML again
};

// What the current attribute's value holds.
enum class Attr : std::uint8_t {
  kNone,
  kNormal,
  kUrl,
  kSrcset,
  kJs,
  kCss,
  kScriptType,
  kMetaContent,
  kHttpEquiv,
  kSrcdoc,     // a whole HTML document: no value may go in
  kAnimation,  // to, from, by, values, attributeName of SVG animations: they can set an href
};

// Where in a URL we are.
enum class UrlPart : std::uint8_t {
  kStart,         // nothing of the URL yet
  kScheme,        // only literal scheme characters so far (kept in `scheme`)
  kSchemeLong,    // only literal scheme characters, too many for a safe scheme
  kAfterValue,    // scheme characters, some from a value: a ':' now would make a scheme
  kPath,          // scheme decided, before '?'
  kQuery,         // after '?'
  kFragment,      // after '#'
  kUnsafe,        // after a literal scheme other than http, https, mailto
  kUnknown,       // branches left us in different parts
  kDescriptor,    // srcset: after a URL, in its width or density
  kRefreshDelay,  // <meta http-equiv=refresh content>: in the delay
  kRefreshUrl,    // ... after the delay, before the URL proper
};

// What a '/' would start in JavaScript. After '.', '?.' or '#' a name
// follows, which is never a keyword: "t.in / 2" divides.
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown, kName };

// Where on its line JavaScript is, for the comments that only count at the
// start of a line ("-->") or of the whole source ("#!").
enum class JsLine : std::uint8_t { kMid, kLineStart, kSourceStart, kUnknown };

// What the text after branches that ended in different but compatible places
// must begin with, so that a browser reads it alike after each of them; a
// set of these bits.
inline constexpr std::uint8_t kFollowNoEquals = 1;  // no '=' after the blanks: one branch
                                                    // ended after an attribute name
inline constexpr std::uint8_t kFollowNameEnd = 2;   // a blank, '/', '>' or '=' first: one
                                                    // ended inside a tag or attribute name
inline constexpr std::uint8_t kFollowValue = 4;     // no blank or quote first: one ended
                                                    // before an unquoted value the other began
inline constexpr std::uint8_t kFollowValueEnd = 8;  // a blank or '>' first: one ended inside an
                                                    // unquoted value the other did not write

// The escaper's whole view of a position in the output. Small and compared
// as a value: two branches must end in equal (or joinable) contexts.
struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  Element element = Element::kNone;
  Attr attr = Attr::kNone;
  UrlPart url = UrlPart::kStart;
  JsCtx js = JsCtx::kRegexp;
  JsLine js_line = JsLine::kMid;
  std::uint8_t follow = 0;        // kFollow... bits
  bool end_tag = false;           // the tag being read is an end tag
  bool script_type_seen = false;  // this <script> tag had its type attribute
  bool meta_refresh = false;      // this <meta> tag has http-equiv=refresh
  bool meta_values = false;       // this <meta> tag's content attribute holds a value
  bool module = false;            // this <script> is a module, which has no "-->" comments
  bool json = false;              // this <script> holds JSON
  bool self_closing = false;      // the tag being read ends in "/>" so far
  // Open <svg> and <math> elements, and HTML integration points inside them
  // (<foreignObject>, <desc>, <mi>, ...). Inside foreign content the elements
  // whose content is raw text in HTML are refused, so that it does not matter
  // where a browser leaves foreign content.
  std::uint8_t svg = 0;
  std::uint8_t math = 0;
  std::uint8_t integration = 0;
  bool regexp_class = false;    // inside [...] of a regular expression
  bool in_subst = false;        // JavaScript inside ${...} of a template literal
  std::uint8_t braces = 0;      // open braces inside that substitution
  bool pending_ref = false;     // attribute text ends in an unfinished character reference
  bool escape_pending = false;  // the text ends in a backslash that escapes what comes next
  // Element content of script, style, title and textarea: how much of "</"
  // and the element's name, and (in a script) of "<!--", the text ends with.
  // A value there could complete them.
  std::uint8_t end_tag_tail = 0;
  std::uint8_t comment_tail = 0;
  std::uint8_t scheme_len = 0;
  char scheme[6] = {};  // kScheme: the scheme so far, lower case

  friend bool operator==(const Context&, const Context&) = default;
};

// What is done to a value, chosen once per action.
enum class Escaper : std::uint8_t {
  kNone,
  kHtmlText,        // element content; trusted HTML as is
  kRcdata,          // element content that is never markup
  kAttr,            // quoted attribute value; trusted HTML without its tags
  kAttrUnquoted,    // unquoted attribute value
  kDrop,            // comments: nothing
  kUrlStart,        // the start of a URL: scheme filter, then normalised
  kUrlPath,         // later in a URL, before '?': normalised, and '?', '#', '%' encoded
  kUrlPathNoColon,  // ... where a ':' could still make a scheme
  kSrcsetPath,      // a srcset URL before '?': normalised, ',' encoded
  kSrcsetPathNoColon,
  kUrlPart,     // query or fragment: percent-encoded
  kSrcset,      // the start of a srcset candidate: each URL filtered
  kJsValue,     // a JavaScript literal
  kJsString,    // inside a JavaScript string
  kJsTemplate,  // inside a JavaScript template literal
  kJsRegexp,    // inside a JavaScript regular expression
  kCssValue,    // a CSS token, or a placeholder
  kCssString,   // inside a CSS string
};

// The escapers of one action: the one for the language it lands in, then
// the one for the attribute around it (either may be kNone).
struct Chain {
  Escaper inner = Escaper::kNone;
  Escaper outer = Escaper::kNone;
  // The value starts an unquoted attribute value: written as nothing, it
  // would leave "name= next=x", which makes the next attribute its value.
  bool starts_unquoted = false;
  friend bool operator==(const Chain&, const Chain&) = default;
};

// The outcome of running template text through the state machine.
struct TextResult {
  Context context;           // after the text
  std::string out;           // the text as written: HTML comments removed
  std::string error;         // empty unless the text cannot be escaped
  std::size_t error_at = 0;  // byte offset of the problem in the text
};

// Runs template text from context `c`.
TextResult AdvanceText(const Context& c, std::string_view text);

// The escapers for a value written at `c`; returns an error message or "".
std::string ChainFor(const Context& c, Chain& chain);

// The context after a value written at `c`.
Context AfterValue(const Context& c);

// The context after two branches that end in `a` and `b`; false when they
// cannot be reconciled.
bool Join(const Context& a, const Context& b, Context& out);

// A short description of a context for error messages: "JavaScript string".
std::string Describe(const Context& c);

// Steps of the scanner that branch joining and escaper choice use too.

// The context at the start of an attribute value that ends at `delim`.
Context ValueStart(Context c, Delim delim);

// The context inside a tag after its attribute value ended.
Context ValueEnd(Context c);

// The element whose end tag ends the raw text at `c` (script, style, title,
// textarea content), or "".
std::string_view RawTextName(const Context& c);

// `c`, or where a value lands at `c` when it is right after '=': the start of
// an unquoted attribute value.
Context ValueHere(const Context& c);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_CONTEXT_H_

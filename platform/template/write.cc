// Writing one value where an action stands: its text form, then the escapers
// chosen for that place.
#include <charconv>

#include "platform/template/chars.h"
#include "platform/template/escaping.h"
#include "platform/template/program.h"

namespace tmpl::detail {
namespace {

// Turns a Value into output in two stages, text form and then escaping. WriteValue hands the work
// to WriteEscaped, which builds a JavaScript literal with WriteJs or a text with TextOf, runs the
// chain's inner escaper and then the outer one; afterwards WriteValue adds a placeholder if
// nothing came out where an unquoted attribute value starts. PlanWrite derives from the chain
// alone which kinds of value may take a shorter route to the same bytes, so it has to change
// together with WriteEscaped. The scratch string is working space that gets overwritten, so
// callers must keep nothing in it.
constexpr int kMaxNesting = 64;  // deeper lists, maps and records print as null / nothing

// Plain text of lists, maps and records outside JavaScript: [a b], map[k:v], {a b}.
void AppendPlain(std::string& s, const Value& v, int depth);

// AppendPlain and this function call each other in their default branches. That ends because each
// kind has a case of its own in at least one of the two switches; a new kind left out of both
// would recurse forever.
void AppendScalar(std::string& s, const Value& v) {
  char buf[kRFC3339Max];
  switch (v.kind()) {
    case Value::Kind::kBool:
      s.append(v.boolean() ? "true" : "false");
      return;
    case Value::Kind::kInt: {
      // The outcome of to_chars is not looked at, so kRFC3339Max has to be at least 20, the length
      // of the smallest 64-bit integer with its sign.
      auto r = std::to_chars(buf, buf + sizeof buf, v.integer());
      s.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      s.append(v.text());
      return;
    case Value::Kind::kTime:
      s.append(buf, FormatRFC3339(buf, v.time()));
      return;
    default:
      AppendPlain(s, v, 0);
      return;
  }
}

// What the map visitor needs between entries. A MapVisitor is a plain function pointer, so its
// lambda can capture nothing and gets this through the context pointer. The depth is that of the
// map itself; its entries are written one deeper.
struct PlainVisit {
  std::string* s;
  int depth;
  bool first;
};

// A list of 1 and 2 gives "[1 2]", and a list of no value and 1 gives "[ 1]", since the blank
// depends on the position and not on what was written. Depth 64 still prints and 65 writes
// nothing, scalars included. The limit also ends the recursion for a Map that contains itself,
// which is possible because a Value just points at its map.
void AppendPlain(std::string& s, const Value& v, int depth) {
  if (depth > kMaxNesting) return;
  switch (v.kind()) {
    case Value::Kind::kList: {
      const ListType& t = v.list_type();
      s.push_back('[');
      for (std::size_t i = 0, n = t.size(v.object()); i < n; ++i) {
        if (i > 0) s.push_back(' ');
        AppendPlain(s, t.at(v.object(), i), depth + 1);
      }
      s.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      s.append("map[");
      PlainVisit visit{&s, depth, true};
      v.map_type().each(v.object(), &visit,
                        [](void* ctx, std::string_view key, const Value& value) {
                          auto& pv = *static_cast<PlainVisit*>(ctx);
                          if (!pv.first) pv.s->push_back(' ');
                          pv.first = false;
                          pv.s->append(key);
                          pv.s->push_back(':');
                          AppendPlain(*pv.s, value, pv.depth + 1);
                          return true;
                        });
      s.push_back(']');
      return;
    }
    case Value::Kind::kRecord: {
      const RecordType& t = v.record_type();
      s.push_back('{');
      for (std::size_t i = 0; i < t.size; ++i) {
        if (i > 0) s.push_back(' ');
        // Fields appear by value alone, in the order of the type's table; WriteJs writes their
        // names too.
        AppendPlain(s, t.fields[i].get(v.object()), depth + 1);
      }
      s.push_back('}');
      return;
    }
    case Value::Kind::kNone:
      return;
    default:
      AppendScalar(s, v);
      return;
  }
}

// A blank before a number or keyword that would otherwise run into the
// preceding token ("x-" then -1 must not become "x--1").
void Separate(std::string& out) {
  // back() on an empty string is undefined, and with nothing before it the value needs no blank.
  if (out.empty()) return;
  const char c = out.back();
  // A digit after '.' would read as a fraction, and a keyword after the closing '/' of a regular
  // expression as its flags. Bytes from 0x80 up can be the end of a non-ASCII identifier in UTF-8;
  // the cast is needed because plain char may be signed.
  if (IsAsciiAlnum(c) || c == '_' || c == '$' || c == '+' || c == '-' || c == '.' || c == '/' ||
      static_cast<unsigned char>(c) >= 0x80) {
    out.push_back(' ');
  }
}

// The visitor's state, as in PlainVisit. The comma goes before an entry unless it is the first, so
// none trails at the end, which JSON would not allow.
struct JsVisit {
  std::string* out;
  int depth;
  bool first;
};

// A value as a JavaScript literal; lists, maps and records as JSON.
void WriteJs(std::string& out, const Value& v, int depth) {
  char buf[kRFC3339Max];
  switch (v.kind()) {
    case Value::Kind::kNone:
      Separate(out);
      out.append("null");
      return;
    case Value::Kind::kBool:
      Separate(out);
      out.append(v.boolean() ? "true" : "false");
      return;
    case Value::Kind::kInt: {
      Separate(out);
      auto r = std::to_chars(buf, buf + sizeof buf, v.integer());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    // Trusted HTML is trusted as markup, not as script, so here it becomes a string literal like
    // any other text.
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      AppendJSString(out, v.text());
      return;
    // The quotes can be added directly, since an RFC 3339 time contains neither a quote nor a
    // backslash.
    case Value::Kind::kTime:
      out.push_back('"');
      out.append(buf, FormatRFC3339(buf, v.time()));
      out.push_back('"');
      return;
    default:
      break;
  }
  // This stands after the scalar cases, so a number at depth 65 is still written while a list
  // there becomes null, which keeps the result valid JSON. No blank is needed: at such a depth the
  // preceding character is '[', ',' or ':'.
  if (depth > kMaxNesting) {
    out.append("null");
    return;
  }
  if (v.kind() == Value::Kind::kList) {
    const ListType& t = v.list_type();
    out.push_back('[');
    for (std::size_t i = 0, n = t.size(v.object()); i < n; ++i) {
      if (i > 0) out.push_back(',');
      WriteJs(out, t.at(v.object(), i), depth + 1);
    }
    out.push_back(']');
  } else if (v.kind() == Value::Kind::kMap) {
    out.push_back('{');
    JsVisit visit{&out, depth, true};
    v.map_type().each(v.object(), &visit, [](void* ctx, std::string_view key, const Value& value) {
      auto& jv = *static_cast<JsVisit*>(ctx);
      if (!jv.first) jv.out->push_back(',');
      jv.first = false;
      AppendJSString(*jv.out, key);
      jv.out->push_back(':');
      WriteJs(*jv.out, value, jv.depth + 1);
      return true;
    });
    out.push_back('}');
  } else {
    const RecordType& t = v.record_type();
    out.push_back('{');
    for (std::size_t i = 0; i < t.size; ++i) {
      if (i > 0) out.push_back(',');
      AppendJSString(out, t.fields[i].name);
      out.push_back(':');
      WriteJs(out, t.fields[i].get(v.object()), depth + 1);
    }
    out.push_back('}');
  }
}

// The text form of v: borrowed where possible, else written into buf or scratch.
std::string_view TextOf(const Value& v, char (&buf)[kRFC3339Max], std::string& scratch) {
  // The result may point into buf, into scratch or at the caller's own text, so it is good only
  // until one of these changes. WriteEscaped must therefore finish with it before it reuses
  // scratch.
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      return v.text();
    case Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Value::Kind::kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.integer());
      return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    case Value::Kind::kTime:
      return std::string_view(buf, FormatRFC3339(buf, v.time()));
    case Value::Kind::kNone:
      return {};
    default:
      scratch.clear();
      AppendPlain(scratch, v, 0);
      return scratch;
  }
}

// The keep set of each URL escaper; -1 for the others.
int UrlKeepFor(Escaper e) {
  // Callers take a negative result to mean "not a URL escaper", so the combined flags must stay
  // nonnegative as an int. kSrcset falls to -1 as well, because FilterSrcset handles it instead of
  // PercentEncode.
  switch (e) {
    case Escaper::kUrlStart:
      return kKeepReserved;
    case Escaper::kUrlPath:
      return kKeepReserved | kEncodePathEnds;
    case Escaper::kUrlPathNoColon:
      return kKeepReserved | kEncodeColon | kEncodePathEnds;
    case Escaper::kSrcsetPath:
      return kKeepReserved | kEncodeComma;
    case Escaper::kSrcsetPathNoColon:
      return kKeepReserved | kEncodeColon | kEncodeComma;
    case Escaper::kUrlPart:
      return kKeepNone;
    default:
      return -1;
  }
}

// A URL escaper and, with `attr`, the attribute escaping after it, in one pass.
void ApplyUrl(std::string& out, Escaper e, std::string_view s, AttrQuoting attr) {
  // A refused text is replaced as a whole, not repaired. The other URL escapers skip this test and
  // go straight to encoding.
  if (e == Escaper::kUrlStart && !IsSafeUrl(s)) {
    out.append(kUnsafeUrl);  // the placeholder needs no escaping anywhere
    return;
  }
  // Callers must pass an escaper that UrlKeepFor knows: -1 turned into unsigned would have all
  // flag bits set.
  PercentEncode(out, s, static_cast<unsigned>(UrlKeepFor(e)), attr);
}

// Runs a single escaper. The trusted mark matters just for element content and the two attribute
// escapers; for the rest, trusted HTML is escaped like plain text.
void Apply(std::string& out, Escaper e, std::string_view s, bool trusted) {
  switch (e) {
    case Escaper::kNone:
    case Escaper::kDrop:
    case Escaper::kJsValue:
      return;
    case Escaper::kHtmlText:
      if (trusted) {
        out.append(s);
      } else {
        EscapeHTML(out, s);
      }
      return;
    case Escaper::kRcdata:
      EscapeHTML(out, s);
      return;
    case Escaper::kAttr:
      // Inside an attribute even trusted HTML is not copied as it stands. The last argument of
      // AppendStrippedHTML tells a quoted attribute (true) from an unquoted one (false).
      if (trusted) {
        AppendStrippedHTML(out, s, true);
      } else {
        EscapeHTML(out, s);
      }
      return;
    case Escaper::kAttrUnquoted:
      if (trusted) {
        AppendStrippedHTML(out, s, false);
      } else {
        EscapeUnquotedAttr(out, s);
      }
      return;
    case Escaper::kUrlStart:
    case Escaper::kUrlPath:
    case Escaper::kUrlPathNoColon:
    case Escaper::kSrcsetPath:
    case Escaper::kSrcsetPathNoColon:
    case Escaper::kUrlPart:
      ApplyUrl(out, e, s, AttrQuoting::kNone);
      return;
    case Escaper::kSrcset:
      FilterSrcset(out, s);
      return;
    case Escaper::kJsString:
      EscapeJSString(out, s);
      return;
    case Escaper::kJsTemplate:
      EscapeJSTemplate(out, s);
      return;
    case Escaper::kJsRegexp:
      EscapeJSRegexp(out, s);
      return;
    case Escaper::kCssValue:
      // All or nothing: a token that fails the test is replaced entirely by the placeholder.
      out.append(IsSafeCSSToken(s) ? s : kUnsafeCss);
      return;
    case Escaper::kCssString:
      EscapeCSSString(out, s);
      return;
  }
}

// True when every escaper of `chain` leaves the text form of a value of this
// kind as it is: numbers and booleans are digits, '-' and letters, which
// nothing but a regular expression escapes; a time adds ':', '+', 'T', 'Z',
// which only URLs and CSS touch.
bool PassesUnchanged(Value::Kind kind, const Chain& chain) {
  // The inner escaper decides if there is one. For kUrlPath inside kAttr, e is kUrlPath, so
  // integers pass and times do not. Callers must rule out an inner kDrop or kJsValue first, since
  // for an integer the answer would be true for these too.
  const Escaper e = chain.inner == Escaper::kNone ? chain.outer : chain.inner;
  if (kind == Value::Kind::kInt || kind == Value::Kind::kBool) return e != Escaper::kJsRegexp;
  if (kind != Value::Kind::kTime) return false;
  return e == Escaper::kHtmlText || e == Escaper::kRcdata || e == Escaper::kAttr ||
         e == Escaper::kAttrUnquoted || e == Escaper::kJsString || e == Escaper::kJsTemplate;
}

// Writes `v` through `chain`.
void WriteEscaped(std::string& out, Chain chain, Value v, std::string& scratch) {
  // The two commonest cases first: text and trusted HTML in element content.
  if (chain.inner == Escaper::kHtmlText) {
    if (v.kind() == Value::Kind::kText) {
      EscapeHTML(out, v.text());
      return;
    }
    if (v.kind() == Value::Kind::kHTML) {
      out.append(v.text());
      return;
    }
  }
  if (chain.inner == Escaper::kDrop) return;
  // Output goes straight into out, because WriteJs has to see the character before the value. The
  // start position marks off this value's bytes from the page already written.
  const std::size_t start = out.size();
  if (chain.inner == Escaper::kJsValue) {
    WriteJs(out, v, 0);
  } else {
    char buf[kRFC3339Max];
    const std::string_view s = TextOf(v, buf, scratch);
    if (PassesUnchanged(v.kind(), chain)) {
      out.append(s);
      return;
    }
    const bool trusted = v.kind() == Value::Kind::kHTML;
    // With no inner escaper the outer one works on the plain text itself and still learns whether
    // it was trusted; there is nothing left for a second pass.
    if (chain.inner == Escaper::kNone) {
      Apply(out, chain.outer, s, trusted);
      return;
    }
    // PercentEncode does the attribute escaping along with its own, which saves the copy through
    // scratch below. An outer escaper other than kAttrUnquoted counts as quoted.
    if (chain.outer != Escaper::kNone && UrlKeepFor(chain.inner) >= 0) {
      ApplyUrl(
          out, chain.inner, s,
          chain.outer == Escaper::kAttrUnquoted ? AttrQuoting::kUnquoted : AttrQuoting::kQuoted);
      return;
    }
    Apply(out, chain.inner, s, trusted);
  }
  if (chain.outer == Escaper::kNone) return;
  const bool unquoted = chain.outer == Escaper::kAttrUnquoted;
  if (!NeedsHTMLEscape(std::string_view(out).substr(start), unquoted)) return;
  // The outer escaper appends to out, so its input must first move elsewhere. If 12 bytes precede
  // a time written as a JavaScript literal, start is 12: the literal goes to scratch, out shrinks
  // to 12 bytes, and the literal returns with its quotes escaped. Without the resize it would
  // appear twice.
  scratch.assign(out, start, std::string::npos);
  out.resize(start);
  if (unquoted) {
    EscapeUnquotedAttr(out, scratch);
  } else {
    EscapeHTML(out, scratch);
  }
}

// What a value that comes out empty becomes where it starts an unquoted
// attribute value, so that the next attribute cannot become its value.
constexpr std::string_view kEmptyUnquoted = "ZgotmplZ";

}  // namespace

void WriteValue(std::string& out, Chain chain, Value v, std::string& scratch) {
  // Comparing sizes catches each way to come out empty: an empty text, no value, or a dropped one.
  const std::size_t start = out.size();
  WriteEscaped(out, chain, v, scratch);
  if (chain.starts_unquoted && out.size() == start && chain.outer == Escaper::kAttrUnquoted) {
    // kSrcset is asked for separately because UrlKeepFor gives -1 for it, though its attribute
    // holds URLs too.
    const bool url = UrlKeepFor(chain.inner) >= 0 || chain.inner == Escaper::kSrcset;
    out.append(url ? kUnsafeUrl : kEmptyUnquoted);
  }
}

WritePlan PlanWrite(const Chain& chain) {
  WritePlan plan;
  // An empty value starting an unquoted attribute gets a placeholder, which
  // only WriteValue writes.
  if (chain.starts_unquoted) return plan;
  // As in WriteEscaped, an inner kHtmlText settles text and trusted HTML without regard to the
  // outer escaper.
  if (chain.inner == Escaper::kHtmlText) {
    plan.text = WritePlan::Text::kHtml;
    plan.html_as_is = true;
  }
  // The URL escaper and the attribute around it, as WriteEscaped applies them.
  Escaper url = Escaper::kNone;
  // Stays kNone when a URL escaper stands alone, in either place; just a URL escaper with an outer
  // one around it gets attribute escaping. kUrlStart inside kAttrUnquoted gives url_start true and
  // kUnquoted.
  AttrQuoting attr = AttrQuoting::kNone;
  if (chain.inner != Escaper::kNone && UrlKeepFor(chain.inner) >= 0) {
    url = chain.inner;
    if (chain.outer != Escaper::kNone) {
      attr = chain.outer == Escaper::kAttrUnquoted ? AttrQuoting::kUnquoted : AttrQuoting::kQuoted;
    }
  } else if (chain.inner == Escaper::kNone && UrlKeepFor(chain.outer) >= 0) {
    url = chain.outer;
  }
  if (url != Escaper::kNone) {
    plan.text = WritePlan::Text::kUrl;
    plan.url_start = url == Escaper::kUrlStart;
    plan.url_keep = static_cast<unsigned>(UrlKeepFor(url));
    plan.url_attr = attr;
  }
  // A dropped value must write nothing, and a JavaScript literal may need a blank before a number
  // and quotes around a time, so neither may be copied as it is.
  if (chain.inner != Escaper::kDrop && chain.inner != Escaper::kJsValue) {
    plan.ints_as_is = PassesUnchanged(Value::Kind::kInt, chain);
    plan.times_as_is = PassesUnchanged(Value::Kind::kTime, chain);
  }
  return plan;
}

// A record answers with its type's own name, a view borrowed from the RecordType; the other names
// are literals.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      return "no value";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kHTML:
      return "HTML";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kRecord:
      return v.record_type().name;
  }
  return "?";
}

}  // namespace tmpl::detail

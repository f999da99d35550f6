// Branch joining: the one context that the ends of two branches ({{if}} and
// {{else}}, or a {{range}} body and what precedes it) can share, reading a
// context that is not yet settled in each of the ways it may still end.
#include <algorithm>

#include "platform/template/context.h"

namespace tmpl::detail {
namespace {

// The readings of `c` that the text after it may share with another context,
// from `c` itself to the most settled, each with what that text must then
// begin with: "<a title" then "=" and "<a title=" then "x"; "<input" and
// "<input checked" then " name=x".
int Settlings(const Context& c, Context (&out)[3]) {
  out[0] = c;
  switch (c.state) {
    case State::kTagName:
      out[1] = c;
      out[1].state = State::kTag;
      out[1].follow |= kFollowNameEnd | kFollowNoEquals;
      return 2;
    case State::kAttrName:
      out[1] = c;
      out[1].state = State::kAfterAttrName;
      out[1].follow |= kFollowNameEnd;
      out[2] = ValueEnd(c);
      out[2].follow = c.follow | kFollowNameEnd | kFollowNoEquals;
      return 3;
    case State::kAfterAttrName:
      out[1] = ValueEnd(c);
      out[1].follow = c.follow | kFollowNoEquals;
      return 2;
    case State::kBeforeValue:
      out[1] = ValueStart(c, Delim::kSpace);
      out[1].follow |= kFollowValue;
      return 2;
    default:
      // Inside an unquoted value: "<a{{if .x}} target=_blank{{end}}>".
      if (c.delim != Delim::kSpace) return 1;
      out[1] = ValueEnd(c);
      out[1].follow = c.follow | kFollowValueEnd;
      return 2;
  }
}

bool IsUrlState(State s) {
  return s == State::kUrl || s == State::kCssUrl || s == State::kCssDqUrl || s == State::kCssSqUrl;
}

bool IsPathLike(UrlPart p) {
  return p == UrlPart::kPath || p == UrlPart::kQuery || p == UrlPart::kFragment ||
         p == UrlPart::kUnknown || p == UrlPart::kScheme || p == UrlPart::kSchemeLong ||
         p == UrlPart::kAfterValue;
}

bool JoinExact(Context a, Context b, Context& out) {
  a.follow = b.follow = a.follow | b.follow;
  if (a == b) {
    out = a;
    return true;
  }
  // Differences in what a '/' starts, or in whether a line has begun,
  // become "unknown": an error only if a '/' (or "-->") follows.
  if (a.state == State::kJs || a.state == State::kJsDqStr || a.state == State::kJsSqStr ||
      a.state == State::kJsTmpl) {
    Context x = a, y = b;
    if (x.js != y.js) x.js = y.js = JsCtx::kUnknown;
    if (x.js_line != y.js_line) x.js_line = y.js_line = JsLine::kUnknown;
    if (x == y) {
      out = x;
      return true;
    }
  }
  // Different places inside one URL: values there become an error.
  if (IsUrlState(a.state) && a.state == b.state && IsPathLike(a.url) && IsPathLike(b.url)) {
    Context x = a, y = b;
    x.url = y.url = UrlPart::kUnknown;
    x.scheme_len = y.scheme_len = 0;
    std::fill(std::begin(x.scheme), std::end(x.scheme), '\0');
    std::fill(std::begin(y.scheme), std::end(y.scheme), '\0');
    if (x == y) {
      out = x;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Join(const Context& a, const Context& b, Context& out) {
  Context as[3], bs[3];
  const int na = Settlings(a, as), nb = Settlings(b, bs);
  // The least settled readings that agree: they ask least of what follows.
  for (int sum = 0; sum <= (na - 1) + (nb - 1); ++sum) {
    for (int i = 0; i < na; ++i) {
      const int j = sum - i;
      if (j >= 0 && j < nb && JoinExact(as[i], bs[j], out)) return true;
    }
  }
  return false;
}

}  // namespace tmpl::detail

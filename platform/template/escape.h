// The escapers the template engine applies to values, usable on their own by
// code that writes HTML by hand. Each appends to `out`; none allocates beyond
// the growth of `out`. NUL bytes and invalid UTF-8 never come out as they went
// in: text escapers write U+FFFD instead, the others an escape of it.
#ifndef PLATFORM_TEMPLATE_ESCAPE_H_
#define PLATFORM_TEMPLATE_ESCAPE_H_

#include <string>
#include <string_view>

#include "platform/base/time.h"

namespace tmpl {

// What a URL becomes when its scheme is not allowed.
inline constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

// What a CSS value becomes when it is not a single safe token.
inline constexpr std::string_view kUnsafeCss = "ZgotmplZ";

// Element text and quoted attribute values: & < > " ' become references.
void EscapeHTML(std::string& out, std::string_view s);

// Unquoted attribute values: as EscapeHTML, and also white space, '=' and '`'.
void EscapeUnquotedAttr(std::string& out, std::string_view s);

// Trusted HTML placed in an attribute value: its tags (and comments, and the
// content of script and style elements) are removed and the rest escaped as
// for the attribute, except that '&' stays, so character references keep
// their meaning.
void AppendStrippedHTML(std::string& out, std::string_view html, bool quoted);

// True when a URL may be followed: it has no scheme, or the scheme http,
// https or mailto in any case. Leading blanks and control characters,
// embedded tabs and line breaks, and character references are read the way a
// browser would read them in an attribute, so "&#106;avascript:" is refused.
bool IsSafeUrl(std::string_view url);

// Percent-encodes the bytes that may not appear in a URL, keeping those with
// a meaning in URLs (/ ? # : & = and the like) and '%' itself.
void NormalizeURL(std::string& out, std::string_view s);

// Percent-encodes everything but letters, digits and - . _ ~ (for a value
// inside a query or fragment).
void EscapeURLComponent(std::string& out, std::string_view s);

// Text as the content of a JavaScript string literal (also valid in a JSON
// string): quotes, < > &, backslash, line terminators, U+2028, U+2029 and
// control characters become escapes.
void EscapeJSString(std::string& out, std::string_view s);

// Text as a JavaScript string literal, with its double quotes.
void AppendJSString(std::string& out, std::string_view s);

// Text inside a CSS string: characters that could end it or change its
// meaning become CSS hex escapes.
void EscapeCSSString(std::string& out, std::string_view s);

// True for one CSS identifier, number with an optional unit or %, or #colour.
bool IsSafeCSSToken(std::string_view s);

// A point in time as RFC 3339 (base::Time::RFC3339), without allocating.
void AppendRFC3339(std::string& out, const base::Time& t);

}  // namespace tmpl

#endif  // PLATFORM_TEMPLATE_ESCAPE_H_

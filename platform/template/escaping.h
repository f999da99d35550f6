// The escapers of escape.h plus the ones only the engine applies. Internal to
// the template module.
#ifndef PLATFORM_TEMPLATE_ESCAPING_H_
#define PLATFORM_TEMPLATE_ESCAPING_H_

#include <string>
#include <string_view>

#include "platform/template/escape.h"

namespace tmpl::detail {

// What PercentEncode leaves as it is, besides letters, digits and - . _ ~.
enum UrlKeep : unsigned {
  kKeepNone = 0,
  kKeepReserved = 1,     // ! # $ & * + , / : ; = ? @ [ ] and '%'
  kEncodeColon = 2,      // ... but not ':'
  kEncodeComma = 4,      // ... but not ','
  kKeepSpaceComma = 8,   // white space and ','
  kEncodePathEnds = 16,  // ... but not '?', '#' and '%': a value inside a path stays in it
};

// Which attribute, if any, the encoded URL lands in.
enum class AttrQuoting { kNone, kQuoted, kUnquoted };

// Percent-encodes s; `keep` is a combination of UrlKeep. Inside an attribute
// the kept characters that the attribute escapes ('&', and in an unquoted one
// also '=' and blanks) come out as its references, exactly as if the encoded
// text were escaped for the attribute afterwards.
void PercentEncode(std::string& out, std::string_view s, unsigned keep,
                   AttrQuoting attr = AttrQuoting::kNone);

// Text inside a JavaScript template literal: as a string, and '$' too.
void EscapeJSTemplate(std::string& out, std::string_view s);

// Text inside a JavaScript regular expression: as a string, and the
// characters that mean something in one; nothing becomes "(?:)".
void EscapeJSRegexp(std::string& out, std::string_view s);

// A value at the start of a srcset candidate: every URL in it must pass
// IsSafeUrl and every descriptor look like 100w, 1.5x or 2h; then it is
// normalised. Otherwise the placeholder kUnsafeUrl.
void FilterSrcset(std::string& out, std::string_view s);

// True when EscapeHTML (or EscapeUnquotedAttr) would change s, which must be
// valid UTF-8.
bool NeedsHTMLEscape(std::string_view s, bool unquoted);

// Writes t as RFC 3339 into buf (at least kRFC3339Max bytes); returns the length.
inline constexpr std::size_t kRFC3339Max = 48;
std::size_t FormatRFC3339(char* buf, const base::Time& t);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_ESCAPING_H_

// UTF-8 and HTML character references, as the escapers need them. Internal to
// the template module; the ASCII classes and UTF-8 validation are base's.
#ifndef PLATFORM_TEMPLATE_CHARS_H_
#define PLATFORM_TEMPLATE_CHARS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace tmpl::detail {

using base::AsciiLower;
using base::EqualFold;
using base::IsAsciiAlnum;
using base::IsAsciiAlpha;
using base::IsAsciiDigit;
using base::Utf8Length;

// U+FFFD in UTF-8: what NUL bytes and invalid UTF-8 become in text.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point of the valid UTF-8 sequence of `len` bytes at p.
std::uint32_t Utf8Decode(const char* p, std::size_t len);

// Appends code point cp as UTF-8 (surrogates and out-of-range values as U+FFFD).
void AppendUtf8(std::string& out, std::uint32_t cp);

// The character reference at the start of s (s[0] == '&'), decoded the way a
// browser decodes attribute values: numeric references with or without ';',
// the named references that stand for ASCII characters, and the legacy ones
// that may omit ';'. Returns the reference's length, or 0 when there is none.
std::size_t DecodeReference(std::string_view s, std::uint32_t* cp);

// Appends s with its character references decoded as in an attribute value.
void AppendDecoded(std::string& out, std::string_view s);

// True when s ends in '&' followed only by characters that could still
// complete a reference (letters, digits, '#').
bool EndsInPartialReference(std::string_view s);

inline constexpr bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_CHARS_H_

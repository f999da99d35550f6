// UTF-8 validation, shared by the database layer (which refuses text the
// server cannot store) and the template engine (which replaces what is not
// UTF-8 in its output). Well-formed means RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#ifndef PLATFORM_BASE_UTF8_H_
#define PLATFORM_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace base {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence at p, or 0
// when there is none. REQUIRES: p < end and *p is not ASCII (*p >= 0x80).
std::size_t Utf8Length(const char* p, const char* end);

// True when all of `text` is well-formed UTF-8 (NUL bytes included, which
// are valid UTF-8).
bool IsValidUtf8(std::string_view text);

}  // namespace base

#endif  // PLATFORM_BASE_UTF8_H_

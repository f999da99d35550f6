// Percent-encoding of URL paths and of the request text copied into a
// redirect's Location.
#ifndef PLATFORM_ROUTER_ESCAPE_H_
#define PLATFORM_ROUTER_ESCAPE_H_

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace router {

// The path with every "%XX" replaced by the byte it stands for; fails on a
// "%" that is not followed by two hexadecimal digits.
base::Result<std::string> UnescapePath(std::string_view path);

// The path written as a URL path: every byte but the unreserved characters,
// the sub-delimiters, ":", "@" and "/" becomes "%XX".
std::string EscapePath(std::string_view path);

// An already-encoded query made a valid URL query: its "%XX" escapes and
// the characters a query may hold (unreserved, sub-delims, ":", "@", "/",
// "?") are kept; every other byte, a "%" that starts no escape included,
// becomes "%XX", which a server decodes to the same byte.
std::string EscapeQuery(std::string_view query);

// The "scheme://authority" of an absolute URL made valid the same way,
// keeping the "[" and "]" of an IP literal and no "?".
std::string EscapeOrigin(std::string_view origin);

}  // namespace router

#endif  // PLATFORM_ROUTER_ESCAPE_H_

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

// Already-encoded request text (a query, a scheme and host) made safe for a
// header: space, "#", control characters and non-ASCII bytes become "%XX";
// everything else, "%" included, is kept.
std::string EscapeEncoded(std::string_view text);

}  // namespace router

#endif  // PLATFORM_ROUTER_ESCAPE_H_

// The Date header value, in the IMF-fixdate form of RFC 9110.
#ifndef PLATFORM_HTTP_HTTP_DATE_H_
#define PLATFORM_HTTP_HTTP_DATE_H_

#include <cstdint>
#include <string_view>

namespace http {

// The given second since the Unix epoch as "Sun, 06 Nov 1994 08:49:37 GMT".
// The view stays valid until the next call on the same thread.
std::string_view FormatHttpDate(std::int64_t unix_seconds);

// The current time in that form; formatted at most once a second per thread.
std::string_view CurrentHttpDate();

}  // namespace http

#endif  // PLATFORM_HTTP_HTTP_DATE_H_

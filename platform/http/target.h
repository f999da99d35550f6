// Splits a request target into the path and query a handler sees.
#ifndef PLATFORM_HTTP_TARGET_H_
#define PLATFORM_HTTP_TARGET_H_

#include <string_view>

namespace http {

// The parts of a request target; views into it.
struct TargetParts {
  std::string_view path;   // still percent-encoded; "/" when an absolute URL has none
  std::string_view query;  // after '?', without it and without any fragment
  bool has_query = false;  // the target held a '?'
  bool asterisk = false;   // the target was "*"
};

// Reads an origin-form ("/a?b") or absolute-form ("http://host/a?b") target,
// or "*" for OPTIONS. Returns 0, or the status to refuse the request with:
// 400 for a malformed target, a user name or password in an absolute-form
// authority, or a bad percent-escape in the path, 501 for
// CONNECT, which this server does not tunnel.
int ParseTarget(std::string_view method, std::string_view target, TargetParts& parts);

// True for `host [":" port]` as RFC 3986 writes it: a registered name (which
// may hold "%XX" escapes), an IPv4 address or a bracketed IP literal, and a
// port of digits only. The host is not empty.
bool IsValidHostPort(std::string_view text);

}  // namespace http

#endif  // PLATFORM_HTTP_TARGET_H_

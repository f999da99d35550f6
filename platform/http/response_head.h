// Writes the status line and header section of a response.
#ifndef PLATFORM_HTTP_RESPONSE_HEAD_H_
#define PLATFORM_HTTP_RESPONSE_HEAD_H_

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http {

// How a response goes out.
struct ResponseFraming {
  bool close = false;              // "Connection: close", and the connection ends after it
  bool keep_alive_header = false;  // "Connection: keep-alive", which HTTP/1.0 clients need
};

// The standard reason phrase of a status ("Not Found"); empty for an unknown one.
std::string_view ReasonPhrase(int status);

// The status a handler's response goes out with: its own when it is a final
// status (200 to 599), else 500, as an interim or unknown one would leave
// the client waiting for another response or misreading this one.
int FinalStatus(int status);

// True when a response with this status may carry a body (not 1xx, 204, 304).
bool StatusAllowsBody(int status);

// True when the handler asked for the connection to end after this response.
bool WantsClose(const Response& wr);

// Appends the head of `wr` to `out`: the status line; the handler's fields
// (values stripped of line breaks, names that are not tokens dropped, and
// Content-Length, Transfer-Encoding and Connection replaced by the server's
// own); Date; a detected Content-Type when the handler set none; the length
// of the body; the connection's fate; the empty line.
void AppendResponseHead(const Response& wr, const ResponseFraming& framing, std::string& out);

}  // namespace http

#endif  // PLATFORM_HTTP_RESPONSE_HEAD_H_

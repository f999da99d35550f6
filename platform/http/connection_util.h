// What the files of the connection share: the conversion of the server's
// durations to the clock connections use, and the reuse of a request's and
// a response's storage between exchanges.
#ifndef PLATFORM_HTTP_CONNECTION_UTIL_H_
#define PLATFORM_HTTP_CONNECTION_UTIL_H_

#include <chrono>

#include "platform/base/time.h"
#include "platform/http/http.h"

namespace http {

// A duration of the server's options on the connections' clock.
inline std::chrono::steady_clock::duration ToClock(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(d));
}

// Empties a request for the next one. Storage of a typical request is kept;
// a larger request gives its storage back, so that an idle connection holds
// no trace of it.
void ResetRequest(Request& req);

// Empties a response and frees its storage: assigning an empty one would
// keep the body's allocation, so that every kept-alive connection went on
// holding the largest page it had sent.
void ClearResponse(Response& wr);

// Makes `wr` the server's own "500 Internal Server Error".
void InternalError(Response& wr);

}  // namespace http

#endif  // PLATFORM_HTTP_CONNECTION_UTIL_H_

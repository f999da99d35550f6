#include "platform/http/connection_util.h"

#include <string>
#include <utility>

namespace http {
namespace {

// Storage kept allocated from one request to the next: header fields, and
// bytes of each text.
constexpr std::size_t kKeptFields = 16;
constexpr std::size_t kKeptTextBytes = 512;

void ResetText(std::string& text) {
  if (text.capacity() > kKeptTextBytes) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace

void ResetRequest(Request& req) {
  ResetText(req.method);
  ResetText(req.target);
  ResetText(req.path);
  ResetText(req.query);
  req.has_query = false;
  req.version = 11;
  if (req.headers.fields().capacity() > kKeptFields) {
    req.headers = Headers();
  } else {
    req.headers.Clear();
  }
}

void ClearResponse(Response& wr) { (void)std::exchange(wr, Response{}); }

void InternalError(Response& wr) {
  wr = Response{};
  WriteError(wr, "500 Internal Server Error", 500);
}

}  // namespace http

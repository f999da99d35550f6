#include "platform/http/http.h"

namespace http {

void WriteError(Response& wr, std::string_view text, int status) {
  wr.status = status;
  wr.headers.Set("Content-Type", "text/plain; charset=utf-8");
  wr.headers.Set("X-Content-Type-Options", "nosniff");
  wr.body.assign(text);
  wr.body.push_back('\n');
}

}  // namespace http

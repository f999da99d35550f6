// The two page handlers. Private to package server; CreateRoutes binds them.
#ifndef INTERNAL_SERVER_ARTICLES_H_
#define INTERNAL_SERVER_ARTICLES_H_

#include <cstdint>
#include <string_view>

#include "platform/http/http.h"
#include "platform/router/router.h"

namespace server {

// The home page: today's articles (in the machine's local time zone),
// rendered with "homeHTML".
void rootHandler(http::Response& wr, const http::Request& req, const router::Vars& vars);

// One article, found by the route's "id" and "slug", rendered with "articleHTML".
void articleHandler(http::Response& wr, const http::Request& req, const router::Vars& vars);

// The route's decimal id as a signed 64-bit integer; -1 when it does not fit.
std::int64_t articleIDFrom(std::string_view digits);

}  // namespace server

#endif  // INTERNAL_SERVER_ARTICLES_H_

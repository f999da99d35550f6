// The site's process: loads the templates, builds the routes and serves them
// on 127.0.0.1:8080 until the listener fails.
#include <cstdio>
#include <string>

#include "internal/server/server.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/http/http.h"
#include "platform/router/router.h"

namespace {

// The one fatal line: local date and time, then the error's text.
int fatal(const base::Error& err) {
  const base::Civil now = base::Time::Now().civil();
  const std::string& text = err ? err.message() : std::string("server stopped");
  std::fprintf(stderr, "%04lld/%02d/%02d %02d:%02d:%02d %s\n",
               static_cast<long long>(now.date.year), now.date.month, now.date.day, now.hour,
               now.minute, now.second, text.c_str());
  return 1;
}

}  // namespace

int main() {
  server::LoadTemplates();
  // Declared before the server, so it outlives every request the server runs.
  const router::Router routes = server::CreateRoutes();
  http::Server srv(http::ServerOptions{},
                   [&routes](const http::Request& req) { return routes.Dispatch(req); });
  if (auto err = srv.Listen()) return fatal(err);
  return fatal(srv.Serve());
}

// The site's process: loads the templates, builds the routes and serves them
// on 127.0.0.1:8080 until the listener fails (exit status 1) or SIGTERM or
// SIGINT stops it gracefully (exit status 0).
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
  if (auto err = http::PrepareProcess()) return fatal(err);
  server::LoadTemplates();
  // Declared before the server, so it outlives every request the server runs.
  const router::Router routes = server::CreateRoutes();
  http::ServerOptions options;
  options.stop_on_signals = true;
  http::Server srv(options, [&routes](const http::Request& req) { return routes.Dispatch(req); });
  if (auto err = srv.Listen()) return fatal(err);
  // SIGTERM or SIGINT ends serving without an error once the requests in
  // hand are answered.
  if (auto err = srv.Serve()) return fatal(err);
  return 0;
}

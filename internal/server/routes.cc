#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/server/articles.h"
#include "internal/server/server.h"

namespace server {
namespace {

// The templates below are fixed, so a failure is a defect in this file that
// routes_test catches; there is no caller that could do better than stop.
void mustHandle(router::Router& routes, std::string_view path_template, router::Handler handler) {
  if (auto err = routes.Handle(path_template, std::move(handler))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace

router::Router CreateRoutes() {
  router::Router routes;
  mustHandle(routes, "/", rootHandler);
  mustHandle(routes, "/{id:[0-9]+}/{slug}", articleHandler);
  return routes;
}

}  // namespace server

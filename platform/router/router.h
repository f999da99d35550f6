// A request router: path templates with named variables, each matched by its
// own regular expression (RE2, linear time), tried in the order added.
// Unclean paths are redirected (301) to their cleaned form; paths that match
// no route get 404 "404 page not found".
#ifndef PLATFORM_ROUTER_ROUTER_H_
#define PLATFORM_ROUTER_ROUTER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/path.h"
#include "platform/http/http.h"

namespace router {

// Route variables: name to the matched piece of the decoded path.
using Vars = std::map<std::string, std::string, std::less<>>;

// Answers one matched request; runs on a worker thread.
using Handler = std::function<void(http::Response& wr, const http::Request& req, const Vars& vars)>;

// An ordered list of routes. Read-only once serving starts, so it needs no lock.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route for a template such as "/{id:[0-9]+}/{slug}"; a variable
  // without its own pattern takes "[^/]+". Fails on a malformed template or pattern.
  base::Error Handle(std::string_view path_template, Handler handler);

  // Decides about one request: 301 or 404 at once, or the matched handler as work.
  // The work refers to this router, which must outlive the server that runs it.
  http::Dispatch Dispatch(const http::Request& req) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// Cleans a URL path: "/" when empty, a leading "/" added, "." and ".."
// resolved, repeated slashes collapsed, a trailing slash kept (base's URL
// path rules).
inline std::string CleanPath(std::string_view path) { return base::CleanUrlPath(path); }

}  // namespace router

#endif  // PLATFORM_ROUTER_ROUTER_H_

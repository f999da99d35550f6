#include "platform/router/router.h"

#include <optional>
#include <utility>

#include "platform/router/escape.h"
#include "platform/router/path_template.h"

namespace router {
namespace {

http::Dispatch Answer(http::Response wr) { return {std::move(wr), nullptr}; }

http::Dispatch ErrorAnswer(std::string_view text, int status) {
  http::Response wr;
  http::WriteError(wr, text, status);
  return Answer(std::move(wr));
}

// "scheme://host" of an absolute-form target; empty for origin form.
std::string_view SchemeAndHost(std::string_view target) {
  if (target.starts_with('/')) return {};
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return target.substr(0, target.find_first_of("/?#", scheme_end + 3));
}

// True for an absolute-form target without a path ("http://host",
// "http://host?x"). The server hands such a request on with the path "/",
// but the path the client sent is empty, and cleaning makes it "/".
bool HasEmptyPath(const http::Request& req) {
  const std::string_view origin = SchemeAndHost(req.target);
  if (origin.empty()) return false;
  const std::string_view rest = std::string_view(req.target).substr(origin.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

// The request's URL with its path replaced by `path`, fit for a header.
std::string RedirectLocation(const http::Request& req, std::string_view path) {
  std::string location = EscapeOrigin(SchemeAndHost(req.target));
  location += EscapePath(path);
  if (req.has_query) {
    location += '?';
    location += EscapeQuery(req.query);
  }
  return location;
}

http::Dispatch Redirect(const http::Request& req, std::string_view path) {
  http::Response wr;
  wr.status = 301;
  wr.headers.Set("Location", RedirectLocation(req, path));
  return Answer(std::move(wr));
}

}  // namespace

struct Router::Route {
  PathTemplate path;
  Handler handler;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Error Router::Handle(std::string_view path_template, Handler handler) {
  if (!handler) return base::Error("router: no handler for \"" + std::string(path_template) + "\"");
  auto [path, err] = PathTemplate::Parse(path_template);
  if (err) return err;
  routes_.push_back(std::make_unique<Route>(Route{std::move(path), std::move(handler)}));
  return base::Error();
}

http::Dispatch Router::Dispatch(const http::Request& req) const {
  auto [path, err] = UnescapePath(req.path);
  if (err) return ErrorAnswer(err.message(), 400);
  const std::string clean = CleanPath(path);
  if (clean != path || HasEmptyPath(req)) return Redirect(req, clean);

  Vars vars;
  for (const auto& route : routes_) {
    if (!route->path.Match(path, vars)) continue;
    // The route lives as long as the router, which outlives the server.
    return {std::nullopt,
            [route = route.get(), vars = std::move(vars)](
                const http::Request& req, http::Response& wr) { route->handler(wr, req, vars); }};
  }
  return ErrorAnswer("404 page not found", 404);
}

}  // namespace router

#include <gtest/gtest.h>

#include <string>

#include "internal/server/server.h"

namespace server {
namespace {

http::Request RequestFor(std::string_view path, std::string_view method = "GET") {
  http::Request req;
  req.method = std::string(method);
  req.target = std::string(path);
  req.path = std::string(path);
  return req;
}

// What the router answers at once for `path`; status 0 when it hands the
// request to a page handler on a worker instead.
http::Response Answer(const router::Router& routes, std::string_view path,
                      std::string_view method = "GET") {
  const http::Request req = RequestFor(path, method);
  http::Dispatch dispatch = routes.Dispatch(req);
  if (dispatch.answer) return *dispatch.answer;
  EXPECT_TRUE(dispatch.work) << path;
  http::Response none;
  none.status = 0;
  return none;
}

TEST(CreateRoutesTest, PagesGoToWorkersAndTheRestIsAnsweredAtOnce) {
  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"/", 0, ""},
      {"/12/title", 0, ""},
      {"/007/some-slug", 0, ""},
      {"/index.html", 404, "404 page not found\n"},
      {"/12", 404, "404 page not found\n"},
      {"/abc/title", 404, "404 page not found\n"},
      {"/12/title/", 404, "404 page not found\n"},
      {"/12/a%2Fb", 404, "404 page not found\n"},
      {"//12//title", 301, ""},
  };
  const router::Router routes = CreateRoutes();
  for (const Case& c : cases) {
    for (std::string_view method : {"GET", "POST"}) {
      const http::Response wr = Answer(routes, c.path, method);
      EXPECT_EQ(wr.status, c.status) << method << " " << c.path;
      EXPECT_EQ(wr.body, c.body) << method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace server

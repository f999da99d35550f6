// The router behind a real http::Server on a loopback port: what a client
// sees for the site's two routes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/router/router.h"
#include "platform/testing/http_client.h"

namespace router {
namespace {

// Writes the route's name and its variables, so the response shows what the
// handler was given.
Handler Recorder(std::string name) {
  return [name](http::Response& wr, const http::Request&, const Vars& vars) {
    wr.body = name;
    for (const auto& [key, value] : vars) wr.body += " " + key + "=" + value;
  };
}

// A server on a free port whose routes are the site's two templates.
class RoutedServer {
 public:
  RoutedServer() {
    EXPECT_FALSE(router_.Handle("/", Recorder("home")));
    EXPECT_FALSE(router_.Handle("/{id:[0-9]+}/{slug}", Recorder("article")));
    http::ServerOptions options;
    options.port = 0;
    options.io_threads = 2;
    options.workers = 2;
    server_ = std::make_unique<http::Server>(
        options, [this](const http::Request& req) { return router_.Dispatch(req); });
    listen_error_ = server_->Listen();
    if (!listen_error_) serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  ~RoutedServer() {
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  const base::Error& listen_error() const { return listen_error_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  Router router_;
  std::unique_ptr<http::Server> server_;
  base::Error listen_error_;
  base::Error served_;
  std::thread serving_;
};

std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// True when the head holds only printable ASCII, tabs and CRLF line ends.
bool PrintableHead(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto u = static_cast<unsigned char>(head[i]);
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (head[i] != '\t' && (u < 0x20 || u >= 0x7f)) return false;
  }
  return true;
}

TEST(RouterOverSocketsTest, EdgeCasePaths) {
  struct Case {
    std::string request;
    int status;
    std::string_view location;  // 301 only
    std::string_view body;
  };
  const std::string_view kNotFound = "404 page not found\n";
  const Case cases[] = {
      {Get("/"), 200, "", "home"},
      {Get("/index.html"), 404, "", kNotFound},
      {Get("/12"), 404, "", kNotFound},
      {Get("/abc/title"), 404, "", kNotFound},
      {Get("/12/title/"), 404, "", kNotFound},
      {Get("/12/a%2Fb"), 404, "", kNotFound},
      {Get("//12//title"), 301, "/12/title", ""},
      {Get("/a/../12/title?x=1"), 301, "/12/title?x=1", ""},
      {Get("/a/../12/title?"), 301, "/12/title?", ""},
      {Get("http://127.0.0.1//12//title?x=1"), 301, "http://127.0.0.1/12/title?x=1", ""},
      {Get("http://127.0.0.1:8080"), 301, "http://127.0.0.1:8080/", ""},
      {Get("http://127.0.0.1:8080?x=1"), 301, "http://127.0.0.1:8080/?x=1", ""},
      {Get("http://127.0.0.1:8080/"), 200, "", "home"},
      {Get("/12/title?x=1"), 200, "", "article id=12 slug=title"},
      {Get("/007/title"), 200, "", "article id=007 slug=title"},
      {Get("/12/ti%20tle"), 200, "", "article id=12 slug=ti tle"},
      {Get("/", "POST"), 200, "", "home"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=1", 200, "",
       "home"},
      {Get("/12/title", "DELETE"), 200, "", "article id=12 slug=title"},
      {Get("/12/title", "HEAD"), 200, "", ""},
      {Get("/12/title/", "HEAD"), 404, "", ""},
      {Get("//%0d%0aSet-Cookie:%20a=b"), 301, "/%0D%0ASet-Cookie:%20a=b", ""},
      {Get("//%0aX:%20y/"), 301, "/%0AX:%20y/", ""},
      {Get("//%00%01%1b%7f%ff"), 301, "/%00%01%1B%7F%FF", ""},
      {Get("//%25%3f%23%20"), 301, "/%25%3F%23%20", ""},
      {Get("/a/../12/title?q=\"<>{}|\\^`[]%zz%41"), 301,
       "/12/title?q=%22%3C%3E%7B%7D%7C%5C%5E%60%5B%5D%25zz%41", ""},
      {Get("http://[::1]:8080//12//t?x"), 301, "http://[::1]:8080/12/t?x", ""},
      {Get("http://a\\b//12//t"), 400, "", "400 Bad Request\n"},
  };
  RoutedServer server;
  ASSERT_FALSE(server.listen_error()) << server.listen_error().message();
  for (const Case& c : cases) {
    auto [wr, err] = testkit::Fetch(server.port(), c.request);
    ASSERT_FALSE(err) << err.message() << "\nrequest: " << c.request;
    EXPECT_EQ(wr.status, c.status) << c.request;
    EXPECT_EQ(wr.body, c.body) << c.request;
    EXPECT_TRUE(PrintableHead(wr.head)) << wr.head;
    EXPECT_EQ(wr.Count("Set-Cookie") + wr.Count("X"), 0) << wr.head;
    if (c.status == 301) {
      EXPECT_EQ(wr.Count("Location"), 1) << wr.head;
      EXPECT_EQ(wr.Header("Location"), c.location) << c.request;
    } else {
      EXPECT_EQ(wr.Count("Location"), 0) << wr.head;
    }
    if (c.status == 404) {
      EXPECT_EQ(wr.Header("Content-Type"), "text/plain; charset=utf-8") << c.request;
      EXPECT_EQ(wr.Header("X-Content-Type-Options"), "nosniff") << c.request;
    }
  }
}

}  // namespace
}  // namespace router

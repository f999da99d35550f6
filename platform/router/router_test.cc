#include "platform/router/router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/router/escape.h"

namespace router {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"//a//b", "/a/b"},
      {"///a///b///", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/../../", "/"},
      {"..", "/"},
      {".", "/"},
      {"./", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/12/title/", "/12/title/"},
      {"/12/title", "/12/title"},
      {"/...", "/..."},
      {"/..a/.b/a..", "/..a/.b/a.."},
      {"/a/.../..", "/a"},
      {"/%2e%2e", "/%2e%2e"},
      {"/a/..//../b", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << "path \"" << c.path << "\"";
  }
}

TEST(CleanPathTest, CleanPathsAreFixedPoints) {
  for (std::string_view path : {"", "a/./b/../../c//", "/x/../../y/.", "//../a//", "/a/b/"}) {
    const std::string once = CleanPath(path);
    EXPECT_EQ(CleanPath(once), once) << path;
  }
}

// A request for `target` as the server hands it over: the path still encoded.
http::Request RequestFor(std::string_view target, std::string_view method = "GET") {
  http::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  std::string_view rest = target;
  if (const std::size_t scheme = rest.find("://"); !rest.starts_with('/') && scheme != rest.npos) {
    rest.remove_prefix(std::min(rest.find_first_of("/?", scheme + 3), rest.size()));
  }
  const std::size_t question = rest.find('?');
  req.path = std::string(rest.substr(0, question));
  if (req.path.empty()) req.path = "/";
  if (question != rest.npos) {
    req.has_query = true;
    req.query = std::string(rest.substr(question + 1));
  }
  return req;
}

// A handler that writes the route's name and its variables into the body.
Handler Recorder(std::string name) {
  return [name](http::Response& wr, const http::Request& req, const Vars& vars) {
    wr.body = name + " " + req.method;
    for (const auto& [key, value] : vars) wr.body += " " + key + "=" + value;
  };
}

// What the router does with a request, as one line: "301 <Location>",
// "<status> <body>" for an answer given at once, or the recorder's body.
std::string Outcome(const Router& router, const http::Request& req) {
  http::Dispatch dispatch = router.Dispatch(req);
  if (dispatch.answer) {
    const http::Response& wr = *dispatch.answer;
    if (wr.status == 301) return "301 " + std::string(wr.headers.Get("Location"));
    return std::to_string(wr.status) + " " + wr.body;
  }
  if (!dispatch.work) return "no answer and no work";
  http::Response wr;
  dispatch.work(req, wr);
  return wr.body;
}

std::string Outcome(const Router& router, std::string_view target) {
  return Outcome(router, RequestFor(target));
}

Router SiteShapedRouter() {
  Router router;
  EXPECT_FALSE(router.Handle("/", Recorder("home")));
  EXPECT_FALSE(router.Handle("/{id:[0-9]+}/{slug}", Recorder("article")));
  return router;
}

TEST(RouterTest, BadTemplatesAreRefused) {
  const char* bad[] = {
      "",               // no leading slash
      "index",          // no leading slash
      "{id}",           // no leading slash
      "/{id",           // unclosed variable
      "/{id:[0-9]{2}",  // unclosed after a nested brace
      "/id}",           // stray closing brace
      "/{id}}",         // stray closing brace after a variable
      "/{}",            // no name
      "/{:[0-9]+}",     // no name
      "/{id:}",         // empty pattern
      "/{a{b}}",        // brace in the name
      "/{id:[0-9}",     // pattern does not compile
      "/{id:(}",        // pattern does not compile
      "/{id:a)|(b}",    // pattern reaches outside its group
      "/{id:x{2,1}}",   // bad repetition
      "/{id}/{id}",     // same name twice
      "/{id:\\}",       // trailing backslash
  };
  for (const char* path_template : bad) {
    Router router;
    const base::Error err = router.Handle(path_template, Recorder("r"));
    EXPECT_TRUE(err) << "template \"" << path_template << "\" was accepted";
    EXPECT_FALSE(err.message().empty()) << path_template;
    EXPECT_EQ(Outcome(router, "/anything"), "404 404 page not found\n") << path_template;
  }
}

TEST(RouterTest, HandlerIsRequired) {
  Router router;
  EXPECT_TRUE(router.Handle("/", nullptr));
  EXPECT_EQ(Outcome(router, "/"), "404 404 page not found\n");
}

TEST(RouterTest, TemplatesMatchTheWholeDecodedPath) {
  struct Case {
    std::string_view path_template;
    std::string_view target;
    std::string_view want;  // the recorder's body, or the 404 answer
  };
  const std::string_view kMiss = "404 404 page not found\n";
  const Case cases[] = {
      {"/", "/", "r GET"},
      {"/", "/x", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12/title", "r GET id=12 slug=title"},
      {"/{id:[0-9]+}/{slug}", "/007/title", "r GET id=007 slug=title"},
      {"/{id:[0-9]+}/{slug}", "/12", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12/", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12/title/", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12x/title", kMiss},
      {"/{id:[0-9]+}/{slug}", "/x12/title", kMiss},
      {"/{id:[0-9]+}/{slug}", "/abc/title", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12/a%2Fb", kMiss},
      {"/{id:[0-9]+}/{slug}", "/12/a%20b", "r GET id=12 slug=a b"},
      {"/{id:[0-9]+}/{slug}", "/12/%C5%BEuta", "r GET id=12 slug=\xC5\xBEuta"},
      {"/{id:[0-9]+}/{slug}", "/12/%FF", "r GET id=12 slug=\xFF"},
      {"/{id:[0-9]+}/{slug}", "/12/a%0Ab", "r GET id=12 slug=a\nb"},
      {"/{id:[0-9]+}/{slug}", "/%31%32/t", "r GET id=12 slug=t"},
      {"/{id:[0-9]{2}}", "/12", "r GET id=12"},
      {"/{id:[0-9]{2}}", "/123", kMiss},
      {"/{id:[0-9]{2,}}/x", "/123/x", "r GET id=123"},
      {"/a.b", "/a.b", "r GET"},
      {"/a.b", "/axb", kMiss},
      {"/a+b/(c)", "/a+b/(c)", "r GET"},
      {"/a+b/(c)", "/aab/c", kMiss},
      {"/{x:a|b}c", "/bc", "r GET x=b"},
      {"/{x:a|b}c", "/a", kMiss},
      {"/{x:(a)(b)}/{y}", "/ab/z", "r GET x=ab y=z"},
      {"/{x:(?:a)(b)?}/{y:(c)}{z}", "/a/cd", "r GET x=a y=c z=d"},
      {"/{x:^a$}", "/a", kMiss},
      {"/{x:.*}", "/a/b/c", "r GET x=a/b/c"},
      {"/{x:(?i)abc}", "/ABC", "r GET x=ABC"},
      {"/p/{x:[a-z]*}", "/p/", "r GET x="},
      {"/{a:[0-9]+}-{b:[0-9]+}", "/12-34", "r GET a=12 b=34"},
      {"/{a}:{b}", "/x:y", "r GET a=x b=y"},
  };
  for (const Case& c : cases) {
    Router router;
    ASSERT_FALSE(router.Handle(c.path_template, Recorder("r"))) << c.path_template;
    EXPECT_EQ(Outcome(router, c.target), c.want)
        << "template \"" << c.path_template << "\" target \"" << c.target << "\"";
  }
}

TEST(RouterTest, FirstMatchingRouteWins) {
  Router router;
  ASSERT_FALSE(router.Handle("/{id:[0-9]+}", Recorder("digits")));
  ASSERT_FALSE(router.Handle("/{any}", Recorder("any")));
  ASSERT_FALSE(router.Handle("/12", Recorder("literal")));
  EXPECT_EQ(Outcome(router, "/12"), "digits GET id=12");
  EXPECT_EQ(Outcome(router, "/ab"), "any GET any=ab");
}

TEST(RouterTest, EveryMethodReachesTheHandler) {
  const Router router = SiteShapedRouter();
  for (std::string_view method :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "BREW"}) {
    EXPECT_EQ(Outcome(router, RequestFor("/", method)), "home " + std::string(method));
    EXPECT_EQ(Outcome(router, RequestFor("/1/t", method)),
              "article " + std::string(method) + " id=1 slug=t");
  }
}

TEST(RouterTest, UnknownPathsGetTheErrorResponse) {
  const Router router = SiteShapedRouter();
  for (std::string_view target : {"/index.html", "/12", "/abc/title", "/12/title/", "/12/a%2Fb"}) {
    const http::Dispatch dispatch = router.Dispatch(RequestFor(target));
    ASSERT_TRUE(dispatch.answer) << target;
    EXPECT_FALSE(dispatch.work) << target;
    EXPECT_EQ(dispatch.answer->status, 404) << target;
    EXPECT_EQ(dispatch.answer->body, "404 page not found\n") << target;
    EXPECT_EQ(dispatch.answer->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(dispatch.answer->headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RouterTest, BadEscapeIsABadRequest) {
  const Router router = SiteShapedRouter();
  for (std::string_view path : {"/%", "/%1", "/%zz", "/12/%g0", "/a%", "/%%41"}) {
    http::Request req = RequestFor("/");
    req.path = std::string(path);
    const http::Dispatch dispatch = router.Dispatch(req);
    ASSERT_TRUE(dispatch.answer) << path;
    EXPECT_EQ(dispatch.answer->status, 400) << path;
    EXPECT_EQ(dispatch.answer->headers.Get("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST(RouterTest, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  const Case cases[] = {
      {"//12//title", "301 /12/title"},
      {"/a/../12/title?x=1", "301 /12/title?x=1"},
      {"/a/../12/title?", "301 /12/title?"},
      {"/./?a=1&b=%20#", "301 /?a=1&b=%20%23"},
      {"/12/title/.", "301 /12/title"},
      {"/12/title/./", "301 /12/title/"},
      {"/..", "301 /"},
      {"//", "301 /"},
      {"/a/b/..", "301 /a"},
      {"//a%2F..%2Fb", "301 /b"},
      {"//a%3Fb%23c?q", "301 /a%3Fb%23c?q"},
      {"//100%25", "301 /100%25"},
      {"//a%20b", "301 /a%20b"},
      {"//%C5%BE", "301 /%C5%BE"},
      {"//%0D%0ASet-Cookie:%20x=1", "301 /%0D%0ASet-Cookie:%20x=1"},
      {"//a!$&'()*+,;=:@-._~b", "301 /a!$&'()*+,;=:@-._~b"},
      {"//%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", "301 /%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"http://example.com//12//title?x=1", "301 http://example.com/12/title?x=1"},
      {"http://example.com:8080/a/..", "301 http://example.com:8080/"},
      {"http://example.com", "301 http://example.com/"},
      {"http://example.com?q", "301 http://example.com/?q"},
      {"http://example.com:8080?x=1", "301 http://example.com:8080/?x=1"},
      {"http://example.com/", "home GET"},
      {"http://example.com/?q", "home GET"},
      {"http://[::1]:8080//x", "301 http://[::1]:8080/x"},
      {"http://u:p@h//x", "301 http://u:p@h/x"},
      {"//x?a=%41&b=%zz&c=%4&d=%", "301 /x?a=%41&b=%25zz&c=%254&d=%25"},
      {"//x?\"<>\\^`{|}[]", "301 /x?%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"//x?!$&'()*+,;=:@/?-._~", "301 /x?!$&'()*+,;=:@/?-._~"},
  };
  const Router router = SiteShapedRouter();
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(router, c.target), c.want) << "target \"" << c.target << "\"";
  }
}

TEST(RouterTest, RedirectHasOnlyALocation) {
  const Router router = SiteShapedRouter();
  const http::Dispatch dispatch = router.Dispatch(RequestFor("//12//title"));
  ASSERT_TRUE(dispatch.answer);
  EXPECT_EQ(dispatch.answer->status, 301);
  EXPECT_EQ(dispatch.answer->body, "");
  ASSERT_EQ(dispatch.answer->headers.fields().size(), 1u);
  EXPECT_EQ(dispatch.answer->headers.Get("Location"), "/12/title");
}

// True when every byte of `url` is one a URL may hold as it is (RFC 3986's
// unreserved, reserved but "#", and "%" only to start a "%XX" escape).
bool IsUrlText(std::string_view url) {
  constexpr std::string_view kMarks = "-._~:/?[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (kMarks.find(c) != std::string_view::npos) continue;
    if (c != '%' || i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Every byte a path can decode to, in every position a redirect copies it
// from: the Location must be a valid URL and decode back to the clean path.
TEST(RouterTest, LocationIsAValidURLForEveryByte) {
  const Router router = SiteShapedRouter();
  const char kHex[] = "0123456789ABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    const std::string escaped = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
    const std::string raw(1, static_cast<char>(byte));
    http::Request req = RequestFor("//x" + escaped + "y?q=" + escaped);
    // The server refuses raw control bytes in a target; the router must not
    // rely on that for what it copies into a header.
    req.query += raw;
    req.target = "http://h" + raw + "st//x" + escaped + "y?" + req.query;
    const http::Dispatch dispatch = router.Dispatch(req);
    ASSERT_TRUE(dispatch.answer) << byte;
    ASSERT_EQ(dispatch.answer->status, 301) << byte;
    const std::string location(dispatch.answer->headers.Get("Location"));
    EXPECT_TRUE(IsUrlText(location)) << "byte " << byte << ": " << location;
    const std::string query_raw = "?q=" + raw + raw;
    req.query = query_raw.substr(1);
    req.target = "/./x?" + req.query;
    const http::Dispatch raw_query = router.Dispatch(req);
    ASSERT_TRUE(raw_query.answer) << byte;
    const std::string_view raw_location = raw_query.answer->headers.Get("Location");
    EXPECT_TRUE(IsUrlText(raw_location)) << "byte " << byte << ": " << raw_location;
    const std::size_t path_start = location.find('/', location.find("://") + 3);
    const std::size_t path_end = location.find('?');
    ASSERT_NE(path_start, std::string::npos) << location;
    ASSERT_NE(path_end, std::string::npos) << location;
    auto [path, err] = UnescapePath(location.substr(path_start, path_end - path_start));
    ASSERT_FALSE(err) << location;
    const std::string decoded = "//x" + raw + "y";
    EXPECT_EQ(path, CleanPath(decoded)) << "byte " << byte << ": " << location;
  }
}

TEST(UnescapePathTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"/plain", "/plain", true},
      {"/%41%42%43", "/ABC", true},
      {"/%2f%2F", "///", true},
      {"/%00", std::string_view("/\0", 2), true},
      {"/%ff", "/\xff", true},
      {"/a+b", "/a+b", true},
      {"/%252F", "/%2F", true},
      {"/%", "", false},
      {"/%4", "", false},
      {"/%4g", "", false},
      {"/%g4", "", false},
      {"/%-1", "", false},
  };
  for (const Case& c : cases) {
    auto [out, err] = UnescapePath(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    } else {
      EXPECT_NE(err.message().find("invalid URL escape"), std::string::npos) << c.in;
    }
  }
}

}  // namespace
}  // namespace router

// The server over real loopback sockets: framing, keep-alive, limits and the
// server's own answers.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/http.h"
#include "platform/http/test_support.h"
#include "platform/testing/http_client.h"
#include "platform/testing/port.h"

namespace http {
namespace {

using testing::TestOptions;
using testing::TestServer;
using testkit::RawClient;
using testkit::RoundTrip;
using WireResponse = testkit::Response;
using namespace std::chrono_literals;

// "METHOD path ?query version", or "-" for no query.
std::string Describe(const Request& req) {
  std::string out = req.method + " " + req.path + " ";
  out += req.has_query ? "?" + req.query : "-";
  out += " " + std::to_string(req.version);
  return out;
}

// Paths under /work/ answer from a worker, after sleeping for the number of
// milliseconds that follows ("/work/300"); every other path answers at once.
Dispatch EchoDispatcher(const Request& req) {
  if (req.path.starts_with("/work/")) {
    int ms = std::stoi(req.path.substr(6));
    return {std::nullopt, [ms](const Request& r, Response& w) {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              w.headers.Set("Content-Type", "text/plain");
              w.body = Describe(r);
            }};
  }
  Response w;
  w.headers.Set("Content-Type", "text/plain");
  w.body = Describe(req);
  return {std::move(w), {}};
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = TestOptions(), Dispatcher dispatcher = EchoDispatcher) {
    server_ = std::make_unique<TestServer>(std::move(options), std::move(dispatcher));
    ASSERT_FALSE(server_->listen_error()) << server_->listen_error().message();
  }
  RawClient Connect() {
    RawClient client;
    base::Error err = client.Connect(server_->port());
    EXPECT_FALSE(err) << err.message();
    return client;
  }
  std::unique_ptr<TestServer> server_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer();
  RawClient client = Connect();
  for (std::string path : {"/one", "/work/0", "/three"}) {
    ASSERT_FALSE(client.Send(Get(path)));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "GET " + path + " - 11");
    EXPECT_FALSE(response.Has("Connection"));
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  RawClient client = Connect();
  // The first answer comes late from a worker, the second at once: they must
  // still go out in the order asked.
  ASSERT_FALSE(client.Send(Get("/work/200") + Get("/second") + Get("/work/0")));
  for (std::string path : {"/work/200", "/second", "/work/0"}) {
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, "GET " + path + " - 11");
  }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutTheBody) {
  StartServer();
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/page")));
  auto [get, get_err] = client.ReadResponse();
  ASSERT_FALSE(get_err) << get_err.message();

  ASSERT_FALSE(client.Send("HEAD /page HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/after")));
  auto [head, head_err] = client.ReadResponse(/*head_request=*/true);
  ASSERT_FALSE(head_err) << head_err.message();
  EXPECT_EQ(head.status, 200);
  // The handler saw HEAD; the body it wrote is one byte longer than GET's.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size() + 1));
  EXPECT_EQ(head.Header("Content-Type"), "text/plain");
  // Had any body bytes followed the head, they would corrupt this response.
  auto [after, after_err] = client.ReadResponse();
  ASSERT_FALSE(after_err) << after_err.message();
  EXPECT_EQ(after.body, "GET /after - 11");
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServerItself) {
  std::atomic<int> calls = 0;
  StartServer(TestOptions(), [&calls](const Request& req) {
    ++calls;
    return EchoDispatcher(req);
  });
  RawClient client = Connect();
  ASSERT_FALSE(client.Send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/next")));
  auto [options, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("Content-Length"), "0");
  EXPECT_EQ(options.body, "");
  auto [next, next_err] = client.ReadResponse();
  ASSERT_FALSE(next_err) << next_err.message();
  EXPECT_EQ(next.body, "GET /next - 11");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  StartServer();
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(
      "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto [interim, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(interim.status, 100);
  ASSERT_FALSE(client.Send("hello"));
  auto [final_response, final_err] = client.ReadResponse();
  ASSERT_FALSE(final_err) << final_err.message();
  EXPECT_EQ(final_response.status, 200);
  EXPECT_EQ(final_response.body, "POST /upload - 11");
}

TEST_F(ServerTest, ExpectContinueIsNotSentWithoutABody) {
  StartServer();
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/x", "Expect: 100-continue\r\n")));
  auto [response, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 200);
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal is the standard error response, and the connection ends.
TEST_P(RefusalTest, GetsTheStatusAndTheConnectionCloses) {
  StartServer();
  RawClient client = Connect();
  // What follows the bad request must never be read as a request of its own.
  ASSERT_FALSE(client.Send(GetParam().request + Get("/smuggled")));
  auto [response, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, GetParam().status);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.body, std::to_string(GetParam().status) + " " + response.reason + "\n");
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_TRUE(response.Has("Date"));
  EXPECT_EQ(client.ReadToEnd(), "");
}

const std::string kHead = "POST / HTTP/1.1\r\nHost: test\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        RefusalCase{"Garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
        RefusalCase{"NoVersion", "GET /\r\n\r\n", 400},
        RefusalCase{"TwoSpaces", "GET  / HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"TrailingSpaceAfterVersion", "GET / HTTP/1.1 \r\nHost: test\r\n\r\n", 400},
        RefusalCase{"LowerCaseVersion", "GET / http/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"ControlCharInTarget", "GET /a\x01z HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"DeleteInTarget", "GET /a\x7fz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"NonAsciiInTarget", "GET /\xc3\xa9 HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"BadEscape", "GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"TruncatedEscape", "GET /a%4 HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"EscapeAtEnd", "GET /a% HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"BadEscapeInAbsoluteForm", "GET http://test/%g0 HTTP/1.1\r\nHost: test\r\n\r\n",
                    400},
        RefusalCase{"NotAPath", "GET index.html HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"OtherScheme", "GET ftp://test/ HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"QuoteInAuthority", "GET http://a\"b/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"AnglesInAuthority", "GET http://a<b>/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"BackslashInAuthority", "GET http://a\\b/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"EmptyHostWithPort", "GET http://:80/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"NoAuthority", "GET http:///p HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        // Credentials are never copied on into a redirect's Location.
        RefusalCase{"UserInfoInAbsoluteForm", "GET http://u:p@h/x HTTP/1.1\r\nHost: t\r\n\r\n",
                    400},
        RefusalCase{"UserNameInAbsoluteForm", "GET http://u@h/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"TwoAtSigns", "GET http://a@b@c/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"LetterInPort", "GET http://h:8o/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"UnclosedIpLiteral", "GET http://[::1/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"BadEscapeInHost", "GET http://a%zz/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"PathlessBadAuthority", "GET http://a{b?x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"SpaceInHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        RefusalCase{"SlashInHost", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        RefusalCase{"UserInfoInHost", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        RefusalCase{"LetterInHostPort", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
        RefusalCase{"UnclosedIpLiteralInHost", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        RefusalCase{"BadHostInHttp10", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", 400},
        RefusalCase{"AsteriskWithGet", "GET * HTTP/1.1\r\nHost: test\r\n\r\n", 400},
        RefusalCase{"ControlCharInValue",
                    "GET / HTTP/1.1\r\nHost: test\r\nX: a\x0c"
                    "b\r\n\r\n",
                    400},
        RefusalCase{"NulInValue",
                    std::string("GET / HTTP/1.1\r\nHost: test\r\nX: a\0b\r\n\r\n", 36), 400},
        RefusalCase{"BareLfEndsLine", "GET / HTTP/1.1\r\nHost: test\nX: y\r\n\r\n", 400},
        RefusalCase{"BareLfRequestLine", "GET / HTTP/1.1\nHost: test\r\n\r\n", 400},
        RefusalCase{"BareCrInValue", "GET / HTTP/1.1\r\nHost: test\r\nX: a\rb\r\n\r\n", 400},
        RefusalCase{"ObsFold", "GET / HTTP/1.1\r\nHost: test\r\nX: a\r\n b\r\n\r\n", 400},
        RefusalCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : test\r\n\r\n", 400},
        RefusalCase{"EmptyFieldName", "GET / HTTP/1.1\r\nHost: test\r\n: x\r\n\r\n", 400},
        RefusalCase{"LineWithoutColon", "GET / HTTP/1.1\r\nHost: test\r\nnocolon\r\n\r\n", 400},
        RefusalCase{"LengthAndChunked",
                    kHead + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedAndLength",
                    kHead + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"IdentityAndLength",
                    kHead + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400},
        RefusalCase{"DifferingLengths",
                    kHead + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        RefusalCase{"RepeatedLength", kHead + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
                    400},
        RefusalCase{"LengthList", kHead + "Content-Length: 3, 3\r\n\r\nabc", 400},
        RefusalCase{"SignedLength", kHead + "Content-Length: +3\r\n\r\nabc", 400},
        RefusalCase{"EmptyLength", kHead + "Content-Length:\r\n\r\n", 400},
        RefusalCase{"HugeLength", kHead + "Content-Length: 100000000000000000000000\r\n\r\n", 400},
        RefusalCase{"SpaceBeforeColonOfLength", kHead + "Content-Length : 3\r\n\r\nabc", 400},
        RefusalCase{"ChunkedTwice", kHead + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{
            "ChunkedInTwoFields",
            kHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            400},
        RefusalCase{"ChunkedNotLast", kHead + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedWithParameter",
                    kHead + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", 400},
        RefusalCase{"QuotedChunked", kHead + "Transfer-Encoding: \"chunked\"\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"EmptyTransferEncoding", kHead + "Transfer-Encoding:\r\n\r\n", 400},
        RefusalCase{"VerticalTabAfterChunked",
                    kHead + "Transfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\n", 400},
        RefusalCase{"ChunkedInHttp10",
                    "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        RefusalCase{"BadChunkSize", kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
        RefusalCase{"ChunkWithoutCrlf",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
        // A quoted extension value holding a line end or NUL is refused,
        // whether or not the quote closes before the line's CRLF.
        RefusalCase{"LfInQuotedChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1;a=\"x\ny\"\r\nz\r\n0\r\n\r\n",
                    400},
        RefusalCase{"NulInQuotedChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1;a=\"x" + std::string(1, '\0') +
                        "y\"\r\nz\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ControlInQuotedChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1;a=\"x\x01y\"\r\nz\r\n0\r\n\r\n",
                    400},
        // Behind a front end that ends chunk lines at LF this is a chunk of
        // one byte, the last chunk and a second request.
        RefusalCase{"RequestSmuggledInQuotedChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1;a=\"\nx\n0\n\nGET //smuggled "
                            "HTTP/1.1\nHost: test\n\n",
                    400},
        // Refused at the end of its line, not left waiting for a quote.
        RefusalCase{"UnterminatedQuotedChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1;a=\"x\r\nz\r\n0\r\n\r\n", 400},
        RefusalCase{"UnterminatedQuotedLastChunkExtension",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n0;a=\"x\\\"\r\n\r\n", 400},
        RefusalCase{"SpaceAfterChunkSize",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", 400},
        RefusalCase{"Gzip", kHead + "Transfer-Encoding: gzip\r\n\r\n", 501},
        RefusalCase{"GzipThenChunked", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                    501},
        RefusalCase{"Connect", "CONNECT test:443 HTTP/1.1\r\nHost: test:443\r\n\r\n", 501},
        RefusalCase{"Http2", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", 505},
        RefusalCase{"Http21", "GET / HTTP/2.1\r\nHost: test\r\n\r\n", 505},
        RefusalCase{"Http09", "GET / HTTP/0.9\r\nHost: test\r\n\r\n", 505}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, HeadOverTheLimitGets431) {
  StartServer();
  const std::size_t limit = ServerOptions().max_header_bytes;
  const std::string start = "GET / HTTP/1.1\r\nHost: test\r\nX-Fill: ";
  // Heads of exactly the limit and one byte more, counted to the final CRLF.
  for (auto [size, status] : {std::pair<std::size_t, int>{limit, 200}, {limit + 1, 431}}) {
    std::string request = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(request.size(), size);
    RawClient client = Connect();
    // The server may answer and stop reading before the last bytes are sent.
    (void)client.Send(request);
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, status) << "head of " << size << " bytes";
    if (status == 431) {
      EXPECT_EQ(response.body, "431 Request Header Fields Too Large\n");
      EXPECT_EQ(client.ReadToEnd(), "");
    }
  }
}

TEST_F(ServerTest, HeadRefusedForItsBodyGetsNoContent) {
  StartServer();
  RawClient client = Connect();
  ASSERT_FALSE(
      client.Send("HEAD / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"));
  auto [response, err] = client.ReadResponse(/*head_request=*/true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.Header("Content-Length"), "16");
  EXPECT_EQ(client.ReadToEnd(), "");
}

// Refused while the head is read or parsed, before the method is known to
// the handler's side: the answer to HEAD still carries no content.
TEST_F(ServerTest, HeadRefusedForItsHeadGetsNoContent) {
  StartServer();
  struct Case {
    const char* request;
    int status;
  };
  for (const Case& c : {
           Case{"HEAD / HTTP/2.0\r\nHost: test\r\n\r\n", 505},
           Case{"HEAD / HTTP/1.1\r\nHost: test\r\nX: a\rb\r\n\r\n", 400},
           Case{"HEAD / HTTP/1.1\r\n\r\n", 400},
           Case{"HEAD /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
           Case{"HEAD / HTTP/1.1\r\nHost: test\r\nContent-Length: +1\r\n\r\n", 400},
       }) {
    RawClient client = Connect();
    ASSERT_FALSE(client.Send(c.request));
    auto [response, err] = client.ReadResponse(/*head_request=*/true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_FALSE(response.Header("Content-Length").empty()) << c.request;
    EXPECT_EQ(client.ReadToEnd(), "") << c.request;
  }
}

TEST_F(ServerTest, HeadWithTooManyFieldsGets431) {
  StartServer();
  const std::size_t limit = ServerOptions().max_header_fields;
  // Host and then as many one-letter fields as it takes: a small head, but
  // one whose fields would cost many times its size once stored.
  for (auto [fields, status] : {std::pair<std::size_t, int>{limit, 200}, {limit + 1, 431}}) {
    std::string request = "GET / HTTP/1.1\r\nHost: test\r\n";
    for (std::size_t i = 1; i < fields; ++i) request += "a:\r\n";
    request += "\r\n";
    RawClient client = Connect();
    (void)client.Send(request + Get("/after"));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, status) << fields << " fields";
    if (status == 431) {
      EXPECT_EQ(response.body, "431 Request Header Fields Too Large\n");
      EXPECT_EQ(client.ReadToEnd(), "");
    }
  }
}

// After answering a request with a long target and many large fields, an idle
// connection must not keep that request's storage: thousands of them would
// otherwise each hold up to a megabyte.
TEST_F(ServerTest, IdleConnectionsGiveBackTheStorageOfTheirLastRequest) {
  StartServer(TestOptions(), [](const Request&) {
    Response w;
    w.body = "ok";
    return Dispatch{std::move(w), {}};
  });
  std::string large = "GET /" + std::string(300 << 10, 'p') + "?" + std::string(100 << 10, 'q') +
                      " HTTP/1.1\r\nHost: test\r\n";
  for (int i = 0; i < 100; ++i)
    large += "X-Field-" + std::to_string(i) + ": " + std::string(3000, 'v') + "\r\n";
  large += "\r\n";
  ASSERT_LT(large.size(), ServerOptions().max_header_bytes);

  std::vector<RawClient> clients(20);
  for (RawClient& client : clients) {
    ASSERT_FALSE(client.Connect(server_->port()));
    ASSERT_FALSE(client.Send(Get("/warm-up")));
    ASSERT_FALSE(client.ReadResponse().err);
  }
  const std::size_t before = testing::HeapBytesInUse();
  for (RawClient& client : clients) {
    ASSERT_FALSE(client.Send(large));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(response.body, "ok");
  }
  // The server lets go of the request just after its response went out;
  // wait for that, up to the guard. Twenty requests kept would be 16 MiB.
  const std::size_t allowance = 4 << 20;
  const auto give_up = std::chrono::steady_clock::now() + testkit::kGuard;
  std::size_t after = testing::HeapBytesInUse();
  while (after > before + allowance && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    after = testing::HeapBytesInUse();
  }
  EXPECT_LE(after, before + allowance) << "held " << (after - before) << " bytes more";
}

TEST_F(ServerTest, StalledClientIsCutOffByTheReadLimit) {
  ServerOptions options = TestOptions();
  options.read_timeout = 300 * base::kMillisecond;
  StartServer(options);
  RawClient client = Connect();
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(client.ClosedWithin(testkit::kGuard));
}

TEST_F(ServerTest, ClientSendingByteByByteIsCutOff) {
  ServerOptions options = TestOptions();
  options.read_timeout = 300 * base::kMillisecond;
  StartServer(options);
  RawClient client = Connect();
  // Sent whole, this request would take far longer than the read limit.
  std::string request = Get("/" + std::string(200, 'a'));
  bool closed = false;
  for (char c : request) {
    if (client.Send(std::string_view(&c, 1)) || client.ClosedWithin(25ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, IdleKeepAliveConnectionClosesWhenTheReadLimitRunsOut) {
  ServerOptions options = TestOptions();
  options.read_timeout = 300 * base::kMillisecond;
  StartServer(options);
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/")));
  auto [response, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(client.ClosedWithin(testkit::kGuard));
}

TEST_F(ServerTest, WorkPastTheWriteLimitLeavesAClosedConnection) {
  ServerOptions options = TestOptions();
  options.write_timeout = 200 * base::kMillisecond;
  StartServer(options);
  RawClient slow = Connect();
  ASSERT_FALSE(slow.Send(Get("/work/800")));
  EXPECT_EQ(slow.ReadToEnd(), "");

  RawClient quick = Connect();
  ASSERT_FALSE(quick.Send(Get("/work/0")));
  auto [response, err] = quick.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 200);
}

// Work still queued when its request's write limit passes is dropped, not
// run for a connection that has been closed.
TEST_F(ServerTest, WorkThatWaitedPastTheWriteLimitIsNotRun) {
  std::promise<void> release;  // destroyed, it releases the blocked work too
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> counted = 0;
  ServerOptions options = TestOptions();
  options.workers = 1;
  options.write_timeout = 500 * base::kMillisecond;
  StartServer(options, [&](const Request& req) -> Dispatch {
    if (req.path == "/block") {
      return {std::nullopt, [&started, released](const Request&, Response&) {
                started.set_value();
                released.wait();
              }};
    }
    return {std::nullopt,
            [&counted](const Request&, Response& w) { w.body = std::to_string(++counted); }};
  });
  RawClient blocking = Connect();
  ASSERT_FALSE(blocking.Send(Get("/block")));
  started.get_future().wait();
  // The only worker is busy: this request waits in the queue until the
  // server gives up on it at its write limit.
  RawClient queued = Connect();
  ASSERT_FALSE(queued.Send(Get("/count")));
  ASSERT_TRUE(queued.ClosedWithin(testkit::kGuard));
  release.set_value();
  // Queued behind the expired one, this runs once the worker is free; it
  // counts 1 only if the expired work was skipped.
  RawClient after = Connect();
  ASSERT_FALSE(after.Send(Get("/count")));
  auto [response, err] = after.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.body, "1");
}

TEST_F(ServerTest, BodiesAreReadAndDroppedSoTheConnectionGoesOn) {
  StartServer();
  RawClient client = Connect();
  const std::size_t size = 32 << 20;
  ASSERT_FALSE(client.Send(kHead + "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
  std::string block(1 << 16, 'x');
  for (std::size_t sent = 0; sent < size; sent += block.size()) ASSERT_FALSE(client.Send(block));
  auto [first, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(first.status, 200);

  std::string chunked = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) chunked += "4000;ext=\"v\"\r\n" + std::string(0x4000, 'y') + "\r\n";
  chunked += "0\r\nTrailer-Field: x\r\n\r\n";
  ASSERT_FALSE(client.Send(chunked + Get("/after")));
  auto [second, second_err] = client.ReadResponse();
  ASSERT_FALSE(second_err) << second_err.message();
  EXPECT_EQ(second.status, 200);
  auto [third, third_err] = client.ReadResponse();
  ASSERT_FALSE(third_err) << third_err.message();
  EXPECT_EQ(third.body, "GET /after - 11");
}

TEST_F(ServerTest, AnswerReadyBeforeTheBodyWaitsForTheWholeBody) {
  StartServer();
  RawClient client = Connect();
  ASSERT_FALSE(client.Send("POST /work/0 HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n"));
  // The work is done long before the body arrives, in two pieces.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(client.Send("01234"));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(client.Send("56789" + Get("/after")));
  for (std::string seen : {"POST /work/0 - 11", "GET /after - 11"}) {
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, seen);
  }
  // Once idle, the connection must have exactly one read outstanding.
  ASSERT_FALSE(client.Send(Get("/third")));
  auto [third, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(third.body, "GET /third - 11");
}

TEST_F(ServerTest, ConnectionRulesOfHttp10And11) {
  StartServer();
  struct Case {
    const char* request;
    const char* connection;  // the response's Connection header
    bool stays_open;
    const char* seen;  // what the handler saw
  };
  // A later HTTP/1.x is served as 1.1.
  for (const Case& c : {
           Case{"GET / HTTP/1.0\r\n\r\n", "close", false, "GET / - 10"},
           Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true,
                "GET / - 10"},
           Case{"GET / HTTP/1.1\r\nHost: t\r\n\r\n", "", true, "GET / - 11"},
           Case{"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", false,
                "GET / - 11"},
           Case{"GET / HTTP/1.1\r\nHost: t\r\nConnection: upgrade, Close\r\n\r\n", "close", false,
                "GET / - 11"},
           Case{"GET / HTTP/1.2\r\nHost: t\r\n\r\n", "", true, "GET / - 11"},
           Case{"GET / HTTP/1.9\r\nHost: t\r\nConnection: close\r\n\r\n", "close", false,
                "GET / - 11"},
       }) {
    RawClient client = Connect();
    ASSERT_FALSE(client.Send(c.request));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.body, c.seen) << c.request;
    EXPECT_EQ(response.Header("Connection"), c.connection) << c.request;
    if (c.stays_open) {
      ASSERT_FALSE(client.Send(Get("/again")));
      auto [again, again_err] = client.ReadResponse();
      EXPECT_FALSE(again_err) << c.request;
      EXPECT_EQ(again.body, "GET /again - 11") << c.request;
    } else {
      EXPECT_EQ(client.ReadToEnd(), "") << c.request;
    }
  }
}

TEST_F(ServerTest, HandlersSeeThePathAndQueryOfEitherTargetForm) {
  StartServer();
  struct Case {
    const char* target;
    const char* seen;
  };
  for (const Case& c : {
           Case{"/a/b", "GET /a/b - 11"},
           Case{"/a/b?x=1&y", "GET /a/b ?x=1&y 11"},
           Case{"/a?", "GET /a ? 11"},
           Case{"/a?b?c", "GET /a ?b?c 11"},
           Case{"/a#frag", "GET /a - 11"},
           Case{"/a?q#frag", "GET /a ?q 11"},
           Case{"/%41%2fb", "GET /%41%2fb - 11"},
           Case{"//double//slash", "GET //double//slash - 11"},
           Case{"http://example.com/p?q", "GET /p ?q 11"},
           Case{"HTTPS://example.com:8443/p", "GET /p - 11"},
           Case{"http://example.com", "GET / - 11"},
           Case{"http://example.com?x", "GET / ?x 11"},
           Case{"http://[::1]:8080/v6", "GET /v6 - 11"},
           Case{"http://[v1.x]/future", "GET /future - 11"},
           Case{"http://0.0.0.0=5000/", "GET / - 11"},
           Case{"http://ex%41mple.com:/p", "GET /p - 11"},
       }) {
    auto [response, err] =
        RoundTrip(server_->port(), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.body, c.seen) << c.target;
  }
}

TEST_F(ServerTest, EveryWellFormedHostIsServed) {
  StartServer();
  for (const char* host : {"", "example.com", "example.com:8080", "example.com:", "127.0.0.1",
                           "[::1]", "[::1]:80", "0.0.0.0=5000", "a-b.c_d~e", "%41b"}) {
    auto [response, err] =
        RoundTrip(server_->port(), "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, 200) << "Host: " << host;
  }
}

TEST_F(ServerTest, ResponseHeadersComeFromTheServerWhereTheHandlerLeftThemOut) {
  StartServer(TestOptions(), [](const Request& req) {
    Response w;
    if (req.path == "/html") w.body = "  <!DOCTYPE html><p>hi</p>";
    if (req.path == "/binary") w.body = std::string("\x01\x02\x03", 3);
    if (req.path == "/typed") {
      w.headers.Set("Content-Type", "application/json");
      w.body = "<html>";
    }
    if (req.path == "/lying") {
      w.headers.Set("Content-Length", "999");
      w.headers.Set("Transfer-Encoding", "chunked");
      w.body = "four";
    }
    if (req.path == "/injected") w.headers.Set("X-Note", "a\r\nSet-Cookie: stolen=1");
    if (req.path == "/nocontent") {
      w.status = 204;
      w.body = "dropped";
    }
    // Statuses that are no final answer to a request.
    for (auto [path, status] : {std::pair<std::string_view, int>{"/interim", 103},
                                {"/switching", 101},
                                {"/nonsense", 42},
                                {"/beyond", 600}}) {
      if (req.path != path) continue;
      w.status = status;
      w.body = "body";
    }
    return Dispatch{std::move(w), {}};
  });
  struct Case {
    const char* path;
    int status;
    const char* content_type;  // nullptr: no Content-Type
    const char* length;        // nullptr: no Content-Length
  };
  for (const Case& c : {
           Case{"/html", 200, "text/html; charset=utf-8", "26"},
           Case{"/binary", 200, "application/octet-stream", "3"},
           Case{"/typed", 200, "application/json", "6"},
           Case{"/empty", 200, nullptr, "0"},
           Case{"/lying", 200, "text/plain; charset=utf-8", "4"},
           Case{"/injected", 200, nullptr, "0"},
           Case{"/nocontent", 204, nullptr, nullptr},
           Case{"/interim", 500, "text/plain; charset=utf-8", "4"},
           Case{"/switching", 500, "text/plain; charset=utf-8", "4"},
           Case{"/nonsense", 500, "text/plain; charset=utf-8", "4"},
           Case{"/beyond", 500, "text/plain; charset=utf-8", "4"},
       }) {
    RawClient client = Connect();
    ASSERT_FALSE(client.Send(Get(c.path) + Get("/empty")));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.Has("Content-Type"), c.content_type != nullptr) << c.path;
    if (c.content_type) {
      EXPECT_EQ(response.Header("Content-Type"), c.content_type) << c.path;
    }
    EXPECT_EQ(response.Has("Content-Length"), c.length != nullptr) << c.path;
    if (c.length) {
      EXPECT_EQ(response.Header("Content-Length"), c.length) << c.path;
    }
    EXPECT_FALSE(response.Has("Transfer-Encoding")) << c.path;
    EXPECT_FALSE(response.Has("Set-Cookie")) << c.path;
    std::string date = response.Header("Date");
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
    // The next response parses only if this one was framed as announced.
    auto [next, next_err] = client.ReadResponse();
    EXPECT_FALSE(next_err) << c.path << ": " << next_err.message();
    EXPECT_EQ(next.status, 200) << c.path;
  }
}

TEST_F(ServerTest, HandlerFieldValuesGoOutWithoutControlCharacters) {
  StartServer(TestOptions(), [](const Request&) {
    Response w;
    w.headers.Set("X-Note", std::string("a\x01"
                                        "b\x7f"
                                        "c\td\x1b"
                                        "e\0f\rg\nh\xc3\xa9",
                                        17));
    return Dispatch{std::move(w), {}};
  });
  auto [response, err] = RoundTrip(server_->port(), Get("/"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.Header("X-Note"), "a b c\td e f g h\xc3\xa9");
}

TEST_F(ServerTest, ThrowingHandlerGets500) {
  StartServer(TestOptions(), [](const Request& req) -> Dispatch {
    if (req.path == "/dispatcher") throw std::runtime_error("boom");
    return {std::nullopt, [](const Request&, Response&) { throw std::runtime_error("boom"); }};
  });
  for (const char* path : {"/dispatcher", "/work"}) {
    auto [response, err] = RoundTrip(server_->port(), Get(path));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.status, 500) << path;
    EXPECT_EQ(response.body, "500 Internal Server Error\n") << path;
  }
}

TEST(ServerListen, ReportsAPortThatIsTaken) {
  auto [taken, taken_err] = testkit::ListenOnFreePort(1);
  ASSERT_FALSE(taken_err) << taken_err.message();
  const std::uint16_t port = taken.port;

  ServerOptions options = TestOptions();
  options.port = port;
  Server server(options, EchoDispatcher);
  base::Error err = server.Listen();
  taken.socket.Reset();
  EXPECT_EQ(err.message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(ServerListen, RejectsAnAddressThatIsNotIPv4) {
  ServerOptions options = TestOptions();
  options.address = "::1";
  Server server(options, EchoDispatcher);
  EXPECT_TRUE(server.Listen());
}

TEST_F(ServerTest, ShutdownEndsServeAndClosesOpenConnections) {
  StartServer();
  RawClient idle = Connect();
  ASSERT_FALSE(idle.Send(Get("/")));
  auto [response, err] = idle.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  RawClient busy = Connect();
  ASSERT_FALSE(busy.Send(Get("/work/300")));
  EXPECT_FALSE(server_->Stop());
  EXPECT_TRUE(idle.ClosedWithin(testkit::kGuard));
  EXPECT_EQ(busy.ReadToEnd(), "");
}

// A graceful stop closes connections that wait for their next request at
// once, those whose last response came from a worker as well as the others,
// instead of waiting for their read limit.
TEST_F(ServerTest, GracefulStopClosesConnectionsBetweenRequests) {
  ServerOptions options = TestOptions();
  options.read_timeout = 120 * base::kSecond;
  StartServer(options);
  std::vector<RawClient> clients;
  for (std::string path : {"/", "/work/0", "/work/0"}) {
    clients.push_back(Connect());
    ASSERT_FALSE(clients.back().Send(Get(path)));
    auto [response, err] = clients.back().ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, "GET " + path + " - 11");
  }
  server_->StopGracefully();
  for (RawClient& client : clients) EXPECT_TRUE(client.ClosedWithin(testkit::kGuard));
  EXPECT_FALSE(server_->Stop());
}

TEST(ServerLifetime, DestroyingAServerThatNeverServedIsClean) {
  Server listening(TestOptions(), EchoDispatcher);
  EXPECT_FALSE(listening.Listen());
  Server idle(TestOptions(), EchoDispatcher);
  EXPECT_TRUE(idle.Serve());  // without Listen
}

}  // namespace
}  // namespace http

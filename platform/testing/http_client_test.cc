// The test client's parsers on fixed bytes, and its exchange with a peer on a
// real loopback socket that answers with bytes this test chooses.
#include "platform/testing/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/fd.h"
#include "platform/testing/port.h"

namespace {

struct ParseCase {
  std::string raw;
  bool ok;
  int status;
  std::string reason;
  std::string body;
  std::string location;  // the Location header's value
};

TEST(ParseResponseTest, Table) {
  const ParseCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, 200, "OK", "hi", ""},
      // The body is everything after the head, whatever Content-Length says.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nhi", true, 200, "OK", "hi", ""},
      {"HTTP/1.1 301 Moved Permanently\r\nlocation: \t /a \t\r\n\r\n", true, 301,
       "Moved Permanently", "", "/a"},
      {"HTTP/1.0 404 \r\n\r\n", true, 404, "", "", ""},
      {"HTTP/1.1 200 OK\r\n", false, 0, "", "", ""},
      {"HTTP/2 200 OK\r\n\r\n", false, 0, "", "", ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", "", ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, 0, "", "", ""},
  };
  for (const ParseCase& c : cases) {
    auto [response, err] = testkit::ParseResponse(c.raw);
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << c.raw << ": " << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(response.status, c.status) << c.raw;
    EXPECT_EQ(response.reason, c.reason) << c.raw;
    EXPECT_EQ(response.body, c.body) << c.raw;
    EXPECT_EQ(response.Header("Location"), c.location) << c.raw;
    EXPECT_EQ(response.head, c.raw.substr(0, c.raw.find("\r\n\r\n"))) << c.raw;
  }
}

TEST(ParseResponsesTest, SplitsByContentLengthAndDropsACutResponse) {
  const std::string stream =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: 1\r\nx: 2\r\n\r\nabc"
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc";
  const auto responses = testkit::ParseResponses(stream);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body, "abc");
  EXPECT_EQ(responses[0].Count("x"), 2);
  EXPECT_EQ(responses[0].Header("X"), "1");
  EXPECT_TRUE(responses[0].Has("content-length"));
  EXPECT_FALSE(responses[0].Has("Location"));
  EXPECT_EQ(responses[1].status, 304);
  EXPECT_EQ(responses[1].body, "");
}

// A peer on 127.0.0.1 that accepts one connection, reads the request head and
// answers with `reply`, then closes.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply) : reply_(std::move(reply)) {
    auto [listener, err] = testkit::ListenOnFreePort(1);
    if (err) return;
    listener_ = std::move(listener.socket);
    port_ = listener.port;
    thread_ = std::thread([this] {
      base::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(peer.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    });
  }
  ~OneShotPeer() { Join(); }

  std::uint16_t port() const { return port_; }

  // Waits until the peer has answered and closed; then request() is complete.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The bytes received.
  const std::string& request() const { return request_; }

 private:
  base::Fd listener_;
  std::string reply_;
  std::string request_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FetchTest, SendsTheBytesAsGivenAndReadsUntilClosed) {
  OneShotPeer peer("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef");
  ASSERT_NE(peer.port(), 0);
  const std::string request = "GET /x%2F HTTP/1.1\r\nHost: a\r\n\r\n";
  auto [response, err] = testkit::Fetch(peer.port(), request);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "abcdef");
  peer.Join();
  EXPECT_EQ(peer.request(), request);
}

TEST(RawClientTest, ReadsOneResponseByContentLength) {
  OneShotPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 500 Oops\r\n\r\n");
  ASSERT_NE(peer.port(), 0);
  testkit::RawClient client;
  ASSERT_FALSE(client.Connect(peer.port()));
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  auto [first, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hi");
  EXPECT_EQ(client.ReadToEnd(), "HTTP/1.1 500 Oops\r\n\r\n");
}

TEST(AcceptingTest, TellsAListeningPortFromAClosedOne) {
  std::uint16_t port = 0;
  {
    OneShotPeer peer("");
    port = peer.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(testkit::Accepting(port));  // the peer takes this connection and ends
  }
  EXPECT_FALSE(testkit::Accepting(port));
  auto [response, err] = testkit::Fetch(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(err);
}

}  // namespace

// Every request of a third-party parser's test corpus (llhttp's request
// cases, see the SOURCE file beside the data), sent as raw bytes to a real
// server. Where that strict parser finds an error, this server must refuse
// (status 400 or higher) or close; where it accepts a well-formed request,
// this server must not answer 400.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/src.hpp>

#include "platform/http/ascii.h"
#include "platform/http/http.h"
#include "platform/http/test_support.h"
#include "platform/testing/http_client.h"

namespace http {
namespace {

struct CorpusCase {
  std::string file;
  std::string title;
  std::string type;  // "request", "request-finish" or "request-lenient-<what>"
  std::string raw;
  std::string log;
  bool parser_error = false;
};

std::vector<CorpusCase> LoadCorpus(std::string& error) {
  std::ifstream in(HTTP_REQUEST_CASES);
  if (!in) {
    error = "cannot open " HTTP_REQUEST_CASES;
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_array()) {
    error = "not a JSON array: " + ec.message();
    return {};
  }
  std::vector<CorpusCase> cases;
  for (const boost::json::value& v : doc.as_array()) {
    const boost::json::object& o = v.as_object();
    CorpusCase c;
    c.file = o.at("file").as_string().c_str();
    c.title = o.at("title").as_string().c_str();
    c.type = o.at("meta").as_object().at("type").as_string().c_str();
    const boost::json::string& raw = o.at("raw_utf8").as_string();
    c.raw.assign(raw.data(), raw.size());
    c.log = o.at("llhttp_log").as_string().c_str();
    c.parser_error = !o.at("llhttp_error").is_null();
    cases.push_back(std::move(c));
  }
  return cases;
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

bool MentionsHost(std::string_view raw) {
  for (std::size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
    if (EqualFold(raw.substr(at + 1, 5), "host:")) return true;
  }
  return false;
}

// An HTTP/1.1 request without Host is refused with 400 by rule, which would
// hide what most cases were written to test; where a case names no Host at
// all, one is added after each HTTP/1.1 request line.
std::string WithHost(const std::string& raw) {
  if (MentionsHost(raw)) return raw;
  const std::string line_end = " HTTP/1.1\r\n";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = raw.find(line_end); at != std::string::npos;
       at = raw.find(line_end, from)) {
    out.append(raw, from, at + line_end.size() - from);
    out.append("Host: corpus\r\n");
    from = at + line_end.size();
  }
  out.append(raw, from, std::string::npos);
  return out;
}

// Deliberate differences from that parser, with the reason for each.
const std::map<std::string, std::string>& AcceptedThereRefusedHere() {
  static const auto* differences = new std::map<std::string, std::string>{
      {"M-SEARCH request",
       "SSDP, not HTTP: the asterisk-form target belongs to OPTIONS alone (RFC 9112 3.2.4)"},
      {"SOURCE request with ICE", "ICE/1.0 is not an HTTP version"},
      {"OPTIONS request with RTSP", "RTSP/1.0 is not an HTTP version"},
      {"ANNOUNCE request with RTSP", "RTSP/1.0 is not an HTTP version"},
      {"No HTTP version", "an HTTP/0.9 request line; only HTTP/1.0 and 1.1 are served"},
      {"`host:port` and basic auth",
       "credentials in an absolute-form target are refused, never passed on into a redirect"},
  };
  return *differences;
}

const std::map<std::string, std::string>& RefusedThereAcceptedHere() {
  static const auto* differences = new std::map<std::string, std::string>{
      {"HTTP protocol and ANNOUNCE method",
       "a method is any token (RFC 9110 9.1); the handler decides what it answers, not a list "
       "of known methods"},
      {"Invalid method", "MKCOLA is a token, so a method, as above"},
  };
  return *differences;
}

// For a case that the parser accepts only in a lenient mode: the index of the
// first message that a strict reading refuses. The lenient feature is in the
// first message unless listed here.
std::size_t FirstRefusedMessage(const CorpusCase& c) {
  if (c.type == "request-lenient-keep-alive") return 1;  // data after a closing message
  if (c.title == "Second request header value (lenient)") return 1;
  return 0;
}

struct Outcome {
  std::vector<int> statuses;
  std::string Describe() const {
    std::string out = "answered";
    for (int s : statuses) {
      out.push_back(' ');
      out.append(std::to_string(s));
    }
    return statuses.empty() ? "closed without an answer" : out;
  }
};

Outcome Send(std::uint16_t port, const std::string& bytes) {
  testkit::RawClient client;
  Outcome outcome;
  if (client.Connect(port)) return outcome;
  (void)client.Send(bytes);  // the server may close before everything is sent
  client.CloseWrite();
  for (const testkit::Response& r : testkit::ParseResponses(client.ReadToEnd())) {
    outcome.statuses.push_back(r.status);
  }
  return outcome;
}

// Refused: nothing answered from message `first` on, or exactly that message
// answered with 400 or higher and nothing after it.
bool RefusedFrom(const Outcome& outcome, std::size_t first) {
  if (outcome.statuses.size() <= first) return true;
  return outcome.statuses.size() == first + 1 && outcome.statuses[first] >= 400;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cases_ = LoadCorpus(error_);
    // An empty body keeps the answers to HEAD as easy to split as the rest.
    server_ = std::make_unique<testing::TestServer>(testing::TestOptions(), [](const Request&) {
      return Dispatch{Response{}, {}};
    });
    ASSERT_FALSE(server_->listen_error()) << server_->listen_error().message();
  }

  std::string error_;
  std::vector<CorpusCase> cases_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(CorpusTest, EveryCaseGetsTheVerdictOfAStrictParser) {
  ASSERT_EQ(error_, "");
  ASSERT_GT(cases_.size(), 100u);
  std::set<std::string> differences_seen;
  for (const CorpusCase& c : cases_) {
    SCOPED_TRACE(c.file + ": " + c.title + " [" + c.type + "]");
    Outcome outcome = Send(server_->port(), WithHost(c.raw));
    bool lenient = c.type.starts_with("request-lenient");
    if (lenient || c.parser_error) {
      std::size_t first = lenient ? FirstRefusedMessage(c) : Count(c.log, "message complete");
      bool refused = RefusedFrom(outcome, first);
      if (RefusedThereAcceptedHere().contains(c.title)) {
        EXPECT_FALSE(refused) << "listed as a difference but refused: " << outcome.Describe();
        differences_seen.insert(c.title);
        continue;
      }
      EXPECT_TRUE(refused) << "expected a refusal from message " << first << ", "
                           << outcome.Describe();
      continue;
    }
    bool got_400 =
        std::find(outcome.statuses.begin(), outcome.statuses.end(), 400) != outcome.statuses.end();
    if (AcceptedThereRefusedHere().contains(c.title)) {
      EXPECT_TRUE(got_400) << "listed as a difference but not refused: " << outcome.Describe();
      differences_seen.insert(c.title);
      continue;
    }
    EXPECT_FALSE(got_400) << outcome.Describe();
  }
  // Every listed difference names a case that exists.
  EXPECT_EQ(differences_seen.size(),
            AcceptedThereRefusedHere().size() + RefusedThereAcceptedHere().size());
}

// The cases the corpus accepts only because its parser added no Host of its
// own: sent as they are, each HTTP/1.1 one is refused for the missing Host.
TEST_F(CorpusTest, CasesWithoutHostAreRefusedAsTheyStand) {
  ASSERT_EQ(error_, "");
  int checked = 0;
  for (const CorpusCase& c : cases_) {
    if (c.parser_error || c.type != "request" || MentionsHost(c.raw)) continue;
    if (!c.raw.starts_with("GET / HTTP/1.1\r\n") && !c.raw.starts_with("PUT /url HTTP/1.1\r\n")) {
      continue;
    }
    SCOPED_TRACE(c.file + ": " + c.title);
    Outcome outcome = Send(server_->port(), c.raw);
    ASSERT_FALSE(outcome.statuses.empty());
    EXPECT_EQ(outcome.statuses.front(), 400);
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace http

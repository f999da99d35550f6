// The server under clients that leave, stall or send more than it can hold,
// over real loopback sockets.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/test_support.h"
#include "platform/testing/http_client.h"

namespace http {
namespace {

using testing::TestOptions;
using testing::TestServer;
using testkit::kGuard;
using testkit::RawClient;
using namespace std::chrono_literals;

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// Bytes that differ from their neighbours for every shift of up to 250.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// A gate that work waits at until the test opens it, and that tells the test
// when work has reached it.
class Gate {
 public:
  // Called by work: reports arrival, then waits until Open (or the guard).
  void Pass() {
    arrived_.set_value();
    opened_.wait_for(kGuard);
  }
  // Waits until work has arrived; false when none came within the guard.
  bool AwaitArrival() { return arrival_.wait_for(kGuard) == std::future_status::ready; }
  void Open() { open_.set_value(); }

 private:
  std::promise<void> arrived_;
  std::future<void> arrival_ = arrived_.get_future();
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

// "/gate" waits at the gate; "/gone" counts its runs; "/big" answers with
// big_bytes, and "/pattern" with as many bytes of a pattern that shows any
// byte out of place; every other path answers its own path, all from a worker.
struct Handlers {
  Gate gate;
  std::atomic<int> gone_runs = 0;
  std::size_t big_bytes = 0;

  Dispatcher dispatcher() {
    return [this](const Request&) {
      return Dispatch{std::nullopt, [this](const Request& r, Response& w) {
                        if (r.path == "/gate") gate.Pass();
                        if (r.path == "/gone") ++gone_runs;
                        w.body = r.path == "/big"       ? std::string(big_bytes, 'x')
                                 : r.path == "/pattern" ? Pattern(big_bytes)
                                                        : r.path;
                        w.headers.Set("Content-Type", "text/plain");
                      }};
    };
  }
};

class OverloadTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options) {
    server_ = std::make_unique<TestServer>(std::move(options), handlers_.dispatcher());
    ASSERT_FALSE(server_->listen_error()) << server_->listen_error().message();
  }
  RawClient Connect(int receive_buffer = 0) {
    RawClient client;
    base::Error err = client.Connect(server_->port(), receive_buffer);
    EXPECT_FALSE(err) << err.message();
    return client;
  }
  // One request on a new connection; its body, or the error's text.
  std::string Fetch(std::string_view path) {
    RawClient client = Connect();
    if (base::Error err = client.Send(Get(path))) return err.message();
    auto [response, err] = client.ReadResponse();
    return err ? err.message() : response.body;
  }

  // Waits until what the server holds passes `test`; false if it did not
  // within the guard.
  template <typename Test>
  bool HeldBecomes(Test test) {
    for (auto end = std::chrono::steady_clock::now() + kGuard;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(1ms)) {
      if (test(server_->memory_held())) return true;
    }
    return false;
  }

  Handlers handlers_;
  std::unique_ptr<TestServer> server_;
};

// With the only worker busy, requests whose clients then leave, by closing
// their side or by a reset, are dropped without running their work.
TEST_F(OverloadTest, WorkOfAClientThatLeftBeforeItStartedNeverRuns) {
  ServerOptions options = TestOptions();
  options.workers = 1;
  options.io_threads = 1;
  StartServer(options);
  RawClient busy = Connect();
  ASSERT_FALSE(busy.Send(Get("/gate")));
  ASSERT_TRUE(handlers_.gate.AwaitArrival());

  RawClient reset = Connect();
  ASSERT_FALSE(reset.Send(Get("/gone")));
  reset.Reset();
  RawClient closed = Connect();
  ASSERT_FALSE(closed.Send(Get("/gone")));
  closed.CloseWrite();
  // The server notices at once, and closes without having answered.
  EXPECT_TRUE(closed.ClosedWithin(kGuard));

  handlers_.gate.Open();
  auto [response, err] = busy.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.body, "/gate");
  // The one worker takes work in order, so "/after" runs after the slots of
  // both "/gone" requests.
  EXPECT_EQ(Fetch("/after"), "/after");
  EXPECT_EQ(handlers_.gone_runs.load(), 0);
}

// A client that leaves while its work runs gets nothing written; the server
// closes its side at once and serves on.
TEST_F(OverloadTest, AnswerForAClientThatLeftIsDropped) {
  StartServer(TestOptions());
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/gate")));
  ASSERT_TRUE(handlers_.gate.AwaitArrival());
  client.CloseWrite();
  EXPECT_TRUE(client.ClosedWithin(kGuard));
  handlers_.gate.Open();
  EXPECT_EQ(Fetch("/after"), "/after");
}

// A request that arrives while the one before it is being worked on is not
// taken for a departure, nor consumed before its turn.
TEST_F(OverloadTest, RequestPipelinedDuringWorkIsAnsweredAfterIt) {
  StartServer(TestOptions());
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/gate")));
  ASSERT_TRUE(handlers_.gate.AwaitArrival());
  ASSERT_FALSE(client.Send(Get("/second")));
  handlers_.gate.Open();
  for (const char* body : {"/gate", "/second"}) {
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response.body, body);
  }
}

ServerOptions SmallBudget(std::size_t bytes) {
  ServerOptions options = TestOptions();
  options.memory_budget = bytes;
  // Far beyond the test's guard: nothing here is cut by a time limit.
  options.read_timeout = 120 * base::kSecond;
  options.write_timeout = 120 * base::kSecond;
  return options;
}

// A client that does not read a response larger than the budget is closed,
// and the server, which read nothing new meanwhile, serves again.
TEST_F(OverloadTest, StalledResponseOverTheBudgetIsClosedAndServingGoesOn) {
  handlers_.big_bytes = 32 << 20;
  StartServer(SmallBudget(4 << 20));
  RawClient stalled = Connect(/*receive_buffer=*/4096);
  ASSERT_FALSE(stalled.Send(Get("/big")));
  ASSERT_TRUE(HeldBecomes([](std::size_t held) { return held > (4 << 20); }));
  // Not read until the stalled client is closed.
  EXPECT_EQ(Fetch("/small"), "/small");
  // What the kernel held for the stalled client arrives, then the end.
  std::string received = stalled.ReadToEnd();
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), handlers_.big_bytes);
  // Within the budget the same response goes out whole.
  RawClient reader = Connect();
  ASSERT_FALSE(reader.Send(Get("/big")));
  auto [response, err] = reader.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.body.size(), handlers_.big_bytes);
}

// A response too big for the socket, begun by its worker and finished by the
// I/O thread as the slow client reads, arrives whole and in order; the
// connection then serves on.
TEST_F(OverloadTest, ResponseLargerThanTheSocketArrivesIntact) {
  handlers_.big_bytes = 8 << 20;
  StartServer(TestOptions());
  RawClient client = Connect(/*receive_buffer=*/4096);
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(client.Send(Get("/pattern")));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(response.body.size(), handlers_.big_bytes);
    EXPECT_TRUE(response.body == Pattern(handlers_.big_bytes)) << "round " << round;
  }
}

// A client that ends its sending side while its large response goes out
// still gets all of it: only before the response is ready does the end of
// its side count as leaving.
TEST_F(OverloadTest, ClientThatEndsItsSideDuringItsResponseGetsAllOfIt) {
  handlers_.big_bytes = 8 << 20;
  StartServer(TestOptions());
  RawClient client = Connect(/*receive_buffer=*/4096);
  ASSERT_FALSE(client.Send(Get("/pattern")));
  // The response is held for the slow client: its writing has begun.
  ASSERT_TRUE(HeldBecomes([this](std::size_t held) { return held >= handlers_.big_bytes; }))
      << server_->memory_held() << " bytes held";
  client.CloseWrite();
  auto [response, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(response.body.size(), handlers_.big_bytes);
  EXPECT_TRUE(response.body == Pattern(handlers_.big_bytes));
  EXPECT_TRUE(client.ClosedWithin(kGuard));
}

// A connection whose client has its response and sends nothing more holds
// none of the budget, whether the response was written by its worker or not.
TEST_F(OverloadTest, ClientIdleAfterAWorkersResponseHoldsNothing) {
  handlers_.big_bytes = 64 << 10;
  StartServer(SmallBudget(64 << 20));
  RawClient client = Connect();
  // Enough responses for the budget to reserve room for the next one.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(client.Send(Get("/big")));
    auto [response, err] = client.ReadResponse();
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(response.body.size(), handlers_.big_bytes);
  }
  EXPECT_TRUE(HeldBecomes([](std::size_t held) { return held == 0; }))
      << server_->memory_held() << " bytes still held";
  ASSERT_FALSE(client.Send(Get("/next")));
  auto [next, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(next.body, "/next");
}

// A kept-alive connection that has sent a big answer keeps none of its
// storage while it waits for the next request.
TEST_F(OverloadTest, IdleConnectionHoldsNothingOfItsLastAnswer) {
  handlers_.big_bytes = 4 << 20;
  StartServer(TestOptions());
  RawClient client = Connect();
  ASSERT_FALSE(client.Send(Get("/big")));
  auto [response, err] = client.ReadResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.body.size(), handlers_.big_bytes);
  EXPECT_TRUE(HeldBecomes([](std::size_t held) { return held == 0; }))
      << server_->memory_held() << " bytes still held";
  // The connection is still open and serves on.
  ASSERT_FALSE(client.Send(Get("/next")));
  auto [next, next_err] = client.ReadResponse();
  ASSERT_FALSE(next_err) << next_err.message();
  EXPECT_EQ(next.body, "/next");
}

// Heads that hold more than the budget stop being read; the stalled ones
// are closed without an answer and new requests are served. Each head here,
// within the head limit, needs more storage than the whole budget.
TEST_F(OverloadTest, HeadsOverTheBudgetAreClosedAndServingGoesOn) {
  StartServer(SmallBudget(768 << 10));
  const std::string part = "GET / HTTP/1.1\r\nHost: test\r\nX-Fill: " + std::string(900 << 10, 'a');
  std::vector<RawClient> heavy;
  for (int i = 0; i < 3; ++i) {
    heavy.push_back(Connect());
    ASSERT_FALSE(heavy.back().Send(part));
  }
  for (RawClient& client : heavy) EXPECT_TRUE(client.ClosedWithin(kGuard));
  EXPECT_EQ(Fetch("/small"), "/small");
}

}  // namespace
}  // namespace http

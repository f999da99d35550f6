// One accepted connection: reads requests one after another, hands each to
// the dispatcher, runs its work on a worker thread when it has any, and
// writes the responses back in order. Every step but the work runs on the
// connection's I/O thread, so its state needs no lock.
#ifndef PLATFORM_HTTP_CONNECTION_H_
#define PLATFORM_HTTP_CONNECTION_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/head_scanner.h"
#include "platform/http/http.h"
#include "platform/http/loop.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_decoder.h"

namespace http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Loop& loop, const ServerContext& server, boost::asio::ip::tcp::socket socket);
  ~Connection();

  // Starts reading the first request.
  void Start();

  // Closes the connection at once; whatever is pending is dropped.
  void Abort();

  // Aborts the connection if the deadline of what it is doing has passed.
  void CheckDeadline(Clock::time_point now);

 private:
  friend class Loop;  // links connections into its list

  enum class State {
    kReadingHead,
    kSendingContinue,  // writing "100 Continue" before the body comes
    kReadingBody,
    kAwaitingResponse,  // the request is read; its response may not be ready yet
    kWriting,
    kLingering,  // the last response is out; draining what the client still sends
    kClosed,
  };

  void BeginRequest();
  void Process();
  bool ParseHead();
  bool ParseBody();
  void OnHead(std::size_t length);
  void Dispatch();
  void RunWork(Work work);
  void OnResponse(std::uint64_t exchange, Response response);
  void Refuse(int status);
  void SendContinue();
  bool WriteResponse();
  bool FinishResponse();
  void StartLinger();
  void Linger();

  void ReadMore();
  void OnIdleRead(const boost::system::error_code& ec, std::size_t n);
  void OnRead(const boost::system::error_code& ec, std::size_t n);

  Clock::time_point Deadline() const;

  Loop& loop_;
  const ServerContext& server_;
  boost::asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  HeadScanner scanner_;
  std::optional<RequestDecoder> decoder_;
  Request req_;
  Response response_;
  std::string unsent_head_;  // the part of a response head the first write did not take

  State state_ = State::kReadingHead;
  std::uint64_t exchange_ = 0;  // counts requests, so a late worker answer is recognised
  bool response_ready_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;

  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  Clock::time_point linger_deadline_;

  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;

  // An idle connection waits for its next request with this small area, not
  // a pooled buffer, so that thousands of idle connections cost little. It
  // holds a typical request line and a few fields; a longer head is read on
  // into a buffer at once.
  std::array<char, 256> idle_bytes_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_CONNECTION_H_

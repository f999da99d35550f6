// One accepted connection: reads requests one after another, hands each to
// the dispatcher, runs its work on a worker thread when it has any, and
// writes the responses back in order. Every step but the work runs on the
// connection's I/O thread, so its state needs no lock, with one exception:
// a worker whose connection has nothing else to do meanwhile writes its
// response itself (see the hand-over below), which spares the I/O thread a
// wake-up per response.
#ifndef PLATFORM_HTTP_CONNECTION_H_
#define PLATFORM_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/head_scanner.h"
#include "platform/http/http.h"
#include "platform/http/loop.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_decoder.h"
#include "platform/http/worker_pool.h"

namespace http {

class Connection final : public std::enable_shared_from_this<Connection>, public PoolJob {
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

  // Reads on if reading was paused for the memory budget and the budget now
  // allows it.
  void Resume();

  // For a graceful stop: closes the connection if it is between requests,
  // otherwise lets it finish the request in hand and close after it.
  void OnDrain();

  // True while the connection waits for another request after answering one.
  bool IsIdle() const;

  // True when the connection holds bytes of the memory budget and has moved
  // none since `since`; work still being done for it does not count.
  bool StalledSince(Clock::time_point since) const;

  // On a worker: runs the work of the request in hand (see RunWork).
  void Run() override;

  // The pool stopped before the work began.
  void Drop() override;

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

  // What a worker's write of its own response left for the I/O thread.
  struct SentPart {
    std::string head;           // the head as the worker built it
    std::size_t bytes = 0;      // of the head, then of the body, this many went out
    std::size_t body_size = 0;  // of the body, this many go out in all
  };

  void BeginRequest();
  void Process();
  bool ParseHead();
  bool ParseBody();
  void OnHead(std::size_t length);
  void Dispatch();
  void RunWork(Work work);
  void OnResponse(std::uint64_t exchange, Response response, SentPart sent);
  void Refuse(int status);
  void SendContinue();
  bool WriteResponse();
  // Writes what is left of a response of `head` and `body_size` bytes of
  // the body, of which the first `sent` bytes are out.
  void WriteRestFrom(std::string_view head, std::size_t sent, std::size_t body_size);
  void WriteRest();
  bool FinishResponse();
  void StartLinger();
  void Linger();

  // Watches the socket while a request's work is pending, so that a client
  // who leaves is noticed before the work runs.
  void WatchForDeparture();
  // True when the client has closed or reset its side, looking past any
  // bytes it sent without consuming them.
  bool ClientLeft();
  // The same test on a socket's descriptor, for a worker.
  static bool PeerLeft(int fd);
  // The bytes a string has allocated: none while it fits in the string itself.
  static std::size_t StorageOf(const std::string& text);
  // The body `wr` goes out with: none for HEAD or a status without one.
  static std::string_view BodyToSend(const Response& wr, bool head_request);

  // The hand-over of the socket to the worker for writing its response
  // (connection_handover.cc). The I/O thread offers it while it only watches
  // for the client's departure, and ends it before it does anything else
  // with the socket; in between, the worker may write the whole response
  // at once and leave the rest of the exchange to the I/O thread's next
  // event on this connection (the next request, the client leaving, or the
  // sweep).
  void OfferHandover();
  // Ends the offer; true when the worker wrote the response meanwhile.
  bool EndHandover();
  // True, taking it, when the worker wrote the response; the offer stands otherwise.
  bool TakeWrittenResponse();
  // After a response the worker wrote: on to the next request.
  void CompleteWrittenResponse();
  // On a worker: writes `response` if the hand-over is offered for
  // `exchange` and the socket takes all of it; true when it did, and then
  // `self` is handed to the I/O thread with it. Otherwise what went out, if
  // anything, is in `sent`, and the I/O thread writes the rest.
  bool FinishOnWorker(std::uint64_t exchange, Clock::time_point deadline, Response& response,
                      std::shared_ptr<Connection>& self, SentPart& sent);
  // Carries on writing a response the worker began.
  void ContinueWorkerWrite(SentPart sent);

  // Brings the budget in line with what this connection holds now.
  void Recharge();
  std::size_t Holding() const;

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
  std::string unsent_head_;    // the part of a response head the first write did not take
  std::size_t body_sent_ = 0;  // of the body being written, bytes sent so far
  std::size_t body_size_ = 0;  // bytes of the body being written: none for HEAD

  State state_ = State::kReadingHead;
  std::uint64_t exchange_ = 0;  // counts requests, so a late worker answer is recognised
  bool response_ready_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool watching_ = false;  // a readiness wait for WatchForDeparture is pending
  bool parked_ = false;    // ReadMore held back for the memory budget
  // The one piece of state a worker reads: set once the connection is
  // closed, so that work queued for it is skipped.
  std::atomic<bool> abandoned_ = false;
  // The work posted to the pool, set by the I/O thread before it posts and
  // then read only by the worker, which takes them all; the pool's lock
  // orders the two. worker_ref_ keeps the connection while the work waits.
  Work work_;
  std::uint64_t work_exchange_ = 0;
  Clock::time_point work_deadline_;
  std::shared_ptr<Connection> worker_ref_;
  // Keeps a parked connection alive while no operation holds it.
  std::shared_ptr<Connection> parked_self_;

  // What the hand-over shares with the worker, under handover_mu_; the I/O
  // thread fills it in when it offers the hand-over, so that the worker
  // reads nothing else of the connection.
  struct Handover {
    bool offered = false;  // the worker of `exchange` may write its response
    std::uint64_t exchange = 0;
    int fd = -1;
    bool head_request = false;
    int version = 11;
    bool written = false;          // it did: the I/O thread completes the exchange
    std::size_t body_storage = 0;  // the written body's storage, for the budget's estimate
    // The worker's reference, so that the connection still ends on its own thread.
    std::shared_ptr<Connection> worker_self;
  };
  std::mutex handover_mu_;
  Handover handover_;
  std::size_t written_storage_ = 0;  // handover_.body_storage, taken by the I/O thread
  std::size_t charged_ = 0;          // bytes this connection counts against the memory budget
  std::size_t reserved_ = 0;         // of those, the guess for the response its work will render
  Clock::time_point last_progress_;  // when bytes last moved in either direction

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

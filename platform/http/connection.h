// One accepted connection: reads requests one after another, hands each to
// the dispatcher, runs its work on a worker thread when it has any, and
// writes the responses back in order.
//
// The connection is a state machine. Every transition runs on the
// connection's I/O thread and goes through MoveTo, which checks it against
// the table in connection.cc; a worker never reads the state. What a worker
// may touch is the request while its work runs (the I/O thread leaves req_
// alone until the answer is back), `abandoned_`, and, under handover_mu_,
// the hand-over below.
//
//                               Start
//                                 |
//                                 v
//   kParked <-- budget spent -- kReadingHead <-------------------------+
//           --- relieved ----->  |   |   |                             |
//               (sweep)          |   |   | Expect: 100-continue        |
//                                |   |   v                             |
//                                |   |  kSendingContinue               |
//                                |   |   |                             |
//                                |   |   v                             |
//                                |   +-> kReadingBody -- answered --+  |
//                                |        |              or refused |  |
//                       no body, |        | work out                |  |
//                       work out v        v                         |  |
//                              kAwaitingWork                        |  |
//                               |  ^     |                          |  |
//                 OfferHandover |  |     | OnResponse               |  |
//                               v  |     v                          |  |
//                      kHandedOver-+--> kWriting <------------------+  |
//                      EndHandover;      ^  |  |                       |
//                      on to kWriting    |  |  +---- keep-alive -------+
//                      when the worker   |  |
//                      wrote it          |  +------- closing ----> kLingering
//                                        |
//                   answered at once, or refused, from kReadingHead
//
//   Abort leads from every state to kClosed: a failed read or write, a
//   passed deadline, the client gone, the memory budget, a stop.
//
// In kHandedOver a worker may write the response itself, straight to the
// socket, which spares the I/O thread a wake-up per response. The I/O thread
// then touches the socket only after EndHandover, which every step taken in
// that state begins with; Socket() asserts it. A read started before the
// offer stays out meanwhile: the kernel lets it run beside the worker's write.
//
// At most one read of the socket is out at a time (reading_). While the
// connection waits between requests or for its work, that read goes into
// the small idle_bytes_, and its bytes are held there until a reading state
// takes them: so the read that watches for the client's departure during
// the work also brings the next request.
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
    kReadingHead,      // waiting for a request or reading its head
    kParked,           // as kReadingHead, with no read made while the memory budget is spent
    kSendingContinue,  // "100 Continue" goes out before the body comes
    kReadingBody,      // the body is read and dropped
    kAwaitingWork,     // the request is read; a worker runs its work
    kHandedOver,       // as kAwaitingWork, and the worker may write the response itself
    kWriting,          // the response goes out from this thread
    kLingering,        // the last response is out; what the client still sends is drained
    kClosed,           // the socket is closed; the object waits for its last reference
  };

  // True for a transition the diagram above allows.
  static bool CanMove(State from, State to);
  // The one place where the state changes.
  void MoveTo(State next);
  // The socket, for the I/O thread outside kHandedOver.
  boost::asio::ip::tcp::socket& Socket();

  // What a worker's write of its own response left for the I/O thread.
  struct SentPart {
    std::string head;           // the head as the worker built it
    std::size_t bytes = 0;      // of the head, then of the body, this many went out
    std::size_t body_size = 0;  // of the body, this many go out in all
  };

  void BeginRequest();
  void Process();
  // Moves bytes a read left in idle_bytes_ into the buffer; false when the
  // read had failed instead, and the connection is closed.
  bool TakeHeldBytes();
  void ParseHead();
  void ParseBody();
  void OnHead(std::size_t length);
  void Dispatch();
  void RunWork(Work work);
  void OnResponse(std::uint64_t exchange, Response response, SentPart sent);
  void Refuse(int status);
  void SendContinue();
  // Writes response_; moves on to the next request, or to lingering, once
  // it is out.
  void StartWriting();
  // Writes what is left of a response of `head` and `body_size` bytes of
  // the body, of which the first `sent` bytes are out.
  void WriteRestFrom(std::string_view head, std::size_t sent, std::size_t body_size);
  void WriteRest();
  void FinishResponse();
  void StartLinger();
  void Linger();

  // While the work runs: keeps a read out, which sees the client leave (or
  // the next request come), and offers the hand-over.
  void WatchForDeparture();
  // The watching read brought bytes or an end while the work runs.
  void OnWatchedRead();
  // True when the client has closed or reset its side, looking past any
  // bytes it sent without consuming them.
  bool ClientLeft();
  // The bytes a string has allocated: none while it fits in the string itself.
  static std::size_t StorageOf(const std::string& text);
  // The body `wr` goes out with: none for HEAD or a status without one.
  static std::string_view BodyToSend(const Response& wr, bool head_request);

  // The hand-over (connection_handover.cc). The I/O thread offers it while
  // it only waits for the work, and ends it before it does anything else
  // with the connection; in between, the worker may write the whole
  // response at once and leave the rest of the exchange to the I/O thread's
  // next event on this connection (the next request, the client leaving,
  // or the sweep).
  void OfferHandover();
  // Ends the offer, back to kAwaitingWork; true when the worker wrote the
  // response meanwhile. `referenced`: the caller holds a reference to the
  // connection, so the worker's may go at once.
  bool EndHandover(bool referenced = false);
  // True, ending the offer, when the worker wrote the response; the offer
  // stands otherwise.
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

  // Reads more of the request, unless a read is out already.
  void ReadMore();
  // A read into idle_bytes_, whose bytes wait there until taken.
  void ReadIntoIdleBytes();
  // A read into the buffer, after what it holds.
  void ReadIntoBuffer(std::span<char> room);
  void OnRead(const boost::system::error_code& ec, std::size_t n, bool into_idle_bytes);

  Clock::time_point Deadline() const;

  Loop& loop_;
  const ServerContext& server_;
  // Reached only through Socket().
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
  // In kSendingContinue and kReadingBody: response_ holds the answer, and
  // no work is out for it. (In the other states the state says so.)
  bool answered_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool reading_ = false;  // a read of the socket is out
  // What the last read left in idle_bytes_, not yet taken: its bytes, or
  // how it failed (the end of the stream included).
  std::size_t held_ = 0;
  boost::system::error_code held_error_;
  // The one piece of state a worker reads: set once the connection is
  // closed, so that work queued for it is skipped.
  std::atomic<bool> abandoned_ = false;
  // Keeps a parked connection alive while no operation holds it.
  std::shared_ptr<Connection> parked_self_;
  // The work posted to the pool, set by the I/O thread before it posts and
  // then read only by the worker, which takes them all; the pool's lock
  // orders the two. worker_ref_ keeps the connection while the work waits.
  Work work_;
  std::uint64_t work_exchange_ = 0;
  Clock::time_point work_deadline_;
  std::shared_ptr<Connection> worker_ref_;

  // What the hand-over shares with the worker, under handover_mu_: the
  // worker's view of kHandedOver, which it ends on its side when it takes
  // the offer. The I/O thread fills it in when it offers the hand-over, so
  // that the worker reads nothing else of the connection.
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

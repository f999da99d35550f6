// The connection's states and its reading: the transition table, the
// request cycle over the bytes read, and the reads themselves.
#include "platform/http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http/connection_util.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = Connection::Clock;

// True when a head, however malformed the rest of it, asks with HEAD: its
// refusal then goes out without content too.
bool IsHeadRequestLine(std::string_view head) { return head.starts_with("HEAD "); }

}  // namespace

bool Connection::CanMove(State from, State to) {
  if (to == State::kClosed) return from != State::kClosed;
  switch (from) {
    case State::kReadingHead:
      return to == State::kParked || to == State::kSendingContinue || to == State::kReadingBody ||
             to == State::kAwaitingWork || to == State::kWriting;
    case State::kParked:
      return to == State::kReadingHead;
    case State::kSendingContinue:
      return to == State::kReadingBody;
    case State::kReadingBody:
      return to == State::kAwaitingWork || to == State::kWriting;
    case State::kAwaitingWork:
      return to == State::kHandedOver || to == State::kWriting;
    case State::kHandedOver:
      return to == State::kAwaitingWork;  // EndHandover, the only way out
    case State::kWriting:
      return to == State::kReadingHead || to == State::kLingering;
    case State::kLingering:
    case State::kClosed:
      return false;
  }
  return false;
}

void Connection::MoveTo(State next) {
  assert(CanMove(state_, next));
  state_ = next;
}

asio::ip::tcp::socket& Connection::Socket() {
  // A worker may be writing to it: EndHandover comes first.
  assert(state_ != State::kHandedOver);
  return socket_;
}

std::size_t Connection::StorageOf(const std::string& text) {
  static const std::size_t kInPlace = std::string().capacity();
  return text.capacity() > kInPlace ? text.capacity() : 0;
}

Connection::Connection(Loop& loop, const ServerContext& server, asio::ip::tcp::socket socket)
    : loop_(loop),
      server_(server),
      socket_(std::move(socket)),
      buffer_(loop.buffers()),
      scanner_(server.options.max_header_bytes, server.options.max_header_fields),
      last_progress_(Clock::now()) {
  loop_.Add(this);
}

Connection::~Connection() {
  server_.budget.Add(-static_cast<std::ptrdiff_t>(charged_));
  loop_.Remove(this);
  server_.connection_closed();
}

void Connection::Start() {
  BeginRequest();
  Process();
}

void Connection::Abort() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kHandedOver) EndHandover();  // no worker writes to the socket from here on
  MoveTo(State::kClosed);
  abandoned_.store(true, std::memory_order_release);
  error_code ignored;
  Socket().close(ignored);
  buffer_.Consume(buffer_.data().size());
  buffer_.Release();
  held_ = 0;
  ClearResponse(response_);
  std::string().swap(unsent_head_);
  reserved_ = 0;
  Recharge();
  // Called from the loop's sweep too, which walks the list this connection
  // is on: the last reference goes later, not here.
  if (parked_self_) asio::post(loop_.io(), [self = std::move(parked_self_)] {});
}

void Connection::Resume() {
  if (state_ != State::kParked || server_.budget.over()) return;
  MoveTo(State::kReadingHead);
  asio::post(loop_.io(), [self = std::move(parked_self_)] { self->Process(); });
}

void Connection::OnDrain() {
  // No request in hand yet, only the wait for one or part of its head.
  if (state_ == State::kReadingHead || state_ == State::kParked) return Abort();
  // A worker that finishes from now on leaves its response to this thread,
  // which closes the connection after it; one that has written its
  // response already leaves the connection between requests.
  if (state_ == State::kHandedOver && EndHandover()) {
    CompleteWrittenResponse();
    Process();
  }
}

bool Connection::IsIdle() const {
  return (state_ == State::kReadingHead || state_ == State::kParked) && buffer_.empty() &&
         held_ == 0 && exchange_ > 1;
}

std::size_t Connection::Holding() const {
  return buffer_.capacity() + StorageOf(response_.body) + StorageOf(unsent_head_) + reserved_;
}

bool Connection::StalledSince(Clock::time_point since) const {
  return state_ != State::kClosed && charged_ > reserved_ && last_progress_ <= since;
}

void Connection::Recharge() {
  std::size_t holding = state_ == State::kClosed ? 0 : Holding();
  // The total is shared by every I/O thread; it is touched only on a change.
  if (holding == charged_) return;
  server_.budget.Add(static_cast<std::ptrdiff_t>(holding) - static_cast<std::ptrdiff_t>(charged_));
  charged_ = holding;
}

void Connection::CheckDeadline(Clock::time_point now) {
  // A response the worker wrote to a client that has not sent anything
  // since is completed here, so that its connection waits for the next
  // request with the right deadline.
  if (state_ == State::kHandedOver && TakeWrittenResponse()) {
    CompleteWrittenResponse();
    Process();
  }
  if (state_ != State::kClosed && now >= Deadline()) Abort();
}

Clock::time_point Connection::Deadline() const {
  switch (state_) {
    case State::kReadingHead:
    case State::kParked:
      return read_deadline_;
    case State::kSendingContinue:
    case State::kReadingBody:
      return std::min(read_deadline_, write_deadline_);
    case State::kAwaitingWork:
    case State::kHandedOver:
    case State::kWriting:
      return write_deadline_;
    case State::kLingering:
      return linger_deadline_;
    case State::kClosed:
      break;
  }
  return Clock::time_point::max();
}

// Called when no worker holds req_: before the first request, and after a
// response that keeps the connection open (a refusal closes it instead).
void Connection::BeginRequest() {
  ResetRequest(req_);
  scanner_.Reset();
  decoder_.reset();
  answered_ = false;
  head_request_ = false;
  ++exchange_;
  read_deadline_ = Clock::now() + ToClock(server_.options.read_timeout);
}

// Runs the request cycle as far as the bytes at hand allow. Answers written
// at once loop back here instead of recursing, so a long pipeline of
// requests never deepens the stack.
void Connection::Process() {
  while (true) {
    const State before = state_;
    const std::uint64_t exchange = exchange_;
    switch (state_) {
      case State::kReadingHead:
        if (TakeHeldBytes()) ParseHead();
        break;
      case State::kReadingBody:
        if (TakeHeldBytes()) ParseBody();
        break;
      case State::kAwaitingWork:
        WatchForDeparture();
        break;
      default:
        break;
    }
    // Nothing moved: the connection waits for bytes or for an event.
    if (state_ == before && exchange_ == exchange) break;
  }
  Recharge();
}

bool Connection::TakeHeldBytes() {
  if (held_error_) {
    Abort();
    return false;
  }
  if (held_ == 0) return true;
  std::span<char> room = buffer_.Prepare(server_.options.max_header_bytes + 1);
  const std::size_t taken = std::min(room.size(), held_);
  std::memcpy(room.data(), idle_bytes_.data(), taken);
  buffer_.Commit(taken);
  const bool filled = held_ == idle_bytes_.size();
  held_ -= taken;
  if (held_ > 0) {
    // The head is over the limit; what stays is never parsed.
    std::memmove(idle_bytes_.data(), idle_bytes_.data() + taken, held_);
  } else if (filled && room.size() > taken) {
    // More is likely waiting; take it now rather than after another wait.
    // The socket is non-blocking, and a failure shows again on the next read.
    error_code read_ec;
    std::size_t more =
        Socket().read_some(asio::buffer(room.data() + taken, room.size() - taken), read_ec);
    if (!read_ec) buffer_.Commit(more);
  }
  return true;
}

void Connection::ParseHead() {
  buffer_.Consume(LeadingEmptyLines(buffer_.data()));
  HeadScan scan = scanner_.Scan(buffer_.data());
  switch (scan.result) {
    case HeadScan::Result::kNeedMore:
      ReadMore();
      break;
    case HeadScan::Result::kInvalid:
      head_request_ = IsHeadRequestLine(buffer_.data());
      Refuse(scan.status);
      break;
    case HeadScan::Result::kComplete:
      OnHead(scan.length);
      break;
  }
}

void Connection::ParseBody() {
  RequestDecoder::BodyStep step = decoder_->ParseBody(buffer_.data());
  buffer_.Consume(step.consumed);
  if (step.status != 0) {
    Refuse(step.status);
  } else if (!decoder_->done()) {
    ReadMore();
  } else if (answered_) {
    StartWriting();
  } else {
    MoveTo(State::kAwaitingWork);
  }
}

void Connection::OnHead(std::size_t length) {
  write_deadline_ = Clock::now() + ToClock(server_.options.write_timeout);
  decoder_.emplace(req_, server_.options.max_header_bytes);
  head_request_ = IsHeadRequestLine(buffer_.data());
  int status = decoder_->ParseHead(buffer_.data().substr(0, length));
  buffer_.Consume(length);
  if (status != 0) return Refuse(status);

  keep_alive_ = decoder_->keep_alive();
  if (req_.method == "OPTIONS" && req_.target == "*") {
    ClearResponse(response_);
    answered_ = true;
  } else {
    Dispatch();
    if (state_ == State::kClosed) return;  // the client has already left
  }
  if (decoder_->expects_continue()) return SendContinue();
  if (!decoder_->done()) return MoveTo(State::kReadingBody);
  if (answered_) return StartWriting();
  MoveTo(State::kAwaitingWork);
}

void Connection::ReadMore() {
  if (reading_) return;  // the read that is out brings the bytes
  // While the memory budget is spent no new request, nor more of a head, is
  // read; the loop's sweep resumes the connection.
  if (state_ == State::kReadingHead && server_.budget.over() && !loop_.draining()) {
    MoveTo(State::kParked);
    if (!parked_self_) parked_self_ = shared_from_this();
    return;
  }
  if (state_ == State::kReadingHead && buffer_.empty()) {
    buffer_.Release();
    return ReadIntoIdleBytes();
  }
  std::span<char> room = buffer_.Prepare(server_.options.max_header_bytes + 1);
  if (room.empty()) return Refuse(state_ == State::kReadingHead ? 431 : 400);
  ReadIntoBuffer(room);
}

void Connection::ReadIntoIdleBytes() {
  assert(!reading_ && held_ == 0);
  reading_ = true;
  Socket().async_read_some(asio::buffer(idle_bytes_),
                           [self = shared_from_this()](const error_code& ec, std::size_t n) {
                             self->OnRead(ec, n, true);
                           });
}

void Connection::ReadIntoBuffer(std::span<char> room) {
  assert(!reading_);
  reading_ = true;
  Socket().async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](const error_code& ec, std::size_t n) {
                             self->OnRead(ec, n, false);
                           });
}

// Called by a read's handler, which holds a reference to the connection.
void Connection::OnRead(const error_code& ec, std::size_t n, bool into_idle_bytes) {
  reading_ = false;
  if (state_ == State::kClosed) return;
  if (n > 0) last_progress_ = Clock::now();
  if (into_idle_bytes) {
    held_ = n;
  } else {
    buffer_.Commit(n);
  }
  if (ec) held_error_ = ec;
  // The next request, or the client leaving, after a response the worker
  // wrote: the exchange is complete, and what was read belongs to the next.
  if (state_ == State::kHandedOver && EndHandover(true)) CompleteWrittenResponse();
  switch (state_) {
    case State::kReadingHead:
    case State::kReadingBody:
      return Process();
    case State::kAwaitingWork:
      return OnWatchedRead();
    case State::kLingering:
      return Linger();
    default:
      // Kept for the state that reads next: the end of a write, or of the
      // pause for the budget.
      return Recharge();
  }
}

void Connection::WatchForDeparture() {
  // Bytes read already are a further request, read on once this one is
  // answered; with none, a read watches the client meanwhile.
  if (!reading_ && held_ == 0 && !held_error_) ReadIntoIdleBytes();
  OfferHandover();
}

void Connection::OnWatchedRead() {
  if (held_error_) return Abort();
  // Bytes of a further request wait, which are taken once this one is
  // answered; the client may still have closed behind them.
  if (ClientLeft()) return Abort();
  Recharge();
}

bool Connection::ClientLeft() {
  const int fd = Socket().native_handle();
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // Bytes are waiting; the end of the stream may lie behind them.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace http

#include "platform/http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/deadline.h"
#include "platform/http/response_head.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = Connection::Clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a closing connection keeps reading what the client still sends:
// closing with unread data resets the connection, which can destroy the
// response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Storage kept allocated from one request to the next: header fields, and
// bytes of each text. A larger request gives its storage back once it is
// answered, so that an idle connection holds no trace of it.
constexpr std::size_t kKeptFields = 16;
constexpr std::size_t kKeptTextBytes = 512;

Clock::duration ToClock(base::Duration d) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d));
}

void ResetText(std::string& text) {
  if (text.capacity() > kKeptTextBytes) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

void ResetRequest(Request& req) {
  ResetText(req.method);
  ResetText(req.target);
  ResetText(req.path);
  ResetText(req.query);
  req.has_query = false;
  req.version = 11;
  if (req.headers.fields().capacity() > kKeptFields) {
    req.headers = Headers();
  } else {
    req.headers.Clear();
  }
}

// True when a head, however malformed the rest of it, asks with HEAD: its
// refusal then goes out without content too.
bool IsHeadRequestLine(std::string_view head) { return head.starts_with("HEAD "); }

// Empties a response and frees its storage: assigning an empty one would
// keep the body's allocation, so that every kept-alive connection went on
// holding the largest page it had sent.
void ClearResponse(Response& wr) { (void)std::exchange(wr, Response{}); }

void InternalError(Response& wr) {
  wr = Response{};
  WriteError(wr, "500 Internal Server Error", 500);
}

}  // namespace

std::size_t Connection::StorageOf(const std::string& text) {
  static const std::size_t kInPlace = std::string().capacity();
  return text.capacity() > kInPlace ? text.capacity() : 0;
}

std::string_view Connection::BodyToSend(const Response& wr, bool head_request) {
  if (head_request || !StatusAllowsBody(FinalStatus(wr.status))) return {};
  return wr.body;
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
  EndHandover();  // no worker writes to the socket from here on
  state_ = State::kClosed;
  abandoned_.store(true, std::memory_order_release);
  error_code ignored;
  socket_.close(ignored);
  buffer_.Consume(buffer_.data().size());
  buffer_.Release();
  ClearResponse(response_);
  std::string().swap(unsent_head_);
  reserved_ = 0;
  Recharge();
  // Called from the loop's sweep too, which walks the list this connection
  // is on: the last reference goes later, not here.
  parked_ = false;
  if (parked_self_) asio::post(loop_.io(), [self = std::move(parked_self_)] {});
}

void Connection::Resume() {
  if (!parked_ || state_ == State::kClosed || server_.budget.over()) return;
  parked_ = false;
  asio::post(loop_.io(), [self = std::move(parked_self_)] { self->Process(); });
}

void Connection::OnDrain() {
  // No request in hand yet, only the wait for one or part of its head.
  if (state_ == State::kReadingHead) return Abort();
  // A worker that finishes from now on leaves its response to this thread,
  // which closes the connection after it; one that has written its
  // response already leaves the connection between requests.
  if (state_ == State::kAwaitingResponse && EndHandover()) CompleteWrittenResponse();
}

bool Connection::IsIdle() const {
  return state_ == State::kReadingHead && buffer_.empty() && exchange_ > 1;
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
  if (state_ == State::kAwaitingResponse && TakeWrittenResponse()) CompleteWrittenResponse();
  if (state_ != State::kClosed && now >= Deadline()) Abort();
}

Clock::time_point Connection::Deadline() const {
  switch (state_) {
    case State::kReadingHead:
      return read_deadline_;
    case State::kSendingContinue:
    case State::kReadingBody:
      return std::min(read_deadline_, write_deadline_);
    case State::kAwaitingResponse:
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
  state_ = State::kReadingHead;
  scanner_.Reset();
  decoder_.reset();
  response_ready_ = false;
  head_request_ = false;
  ++exchange_;
  read_deadline_ = Clock::now() + ToClock(server_.options.read_timeout);
}

// Runs the request cycle as far as the bytes at hand allow. Answers written
// at once loop back here instead of recursing, so a long pipeline of
// requests never deepens the stack.
void Connection::Process() {
  bool more = true;
  while (more) {
    switch (state_) {
      case State::kReadingHead:
        more = ParseHead();
        break;
      case State::kReadingBody:
        more = ParseBody();
        break;
      case State::kAwaitingResponse:
        if (!response_ready_) {
          WatchForDeparture();
          more = false;
        } else {
          more = WriteResponse();
        }
        break;
      default:
        more = false;
        break;
    }
  }
  Recharge();
}

// Returns true when the request moved on, false when it waits for bytes.
bool Connection::ParseHead() {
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
  return state_ != State::kReadingHead;
}

bool Connection::ParseBody() {
  RequestDecoder::BodyStep step = decoder_->ParseBody(buffer_.data());
  buffer_.Consume(step.consumed);
  if (step.status != 0) {
    Refuse(step.status);
  } else if (decoder_->done()) {
    state_ = State::kAwaitingResponse;
  } else {
    ReadMore();
  }
  return state_ != State::kReadingBody;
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
    response_ready_ = true;
  } else {
    Dispatch();
    if (state_ == State::kClosed) return;  // the client has already left
  }
  if (decoder_->expects_continue()) return SendContinue();
  state_ = decoder_->done() ? State::kAwaitingResponse : State::kReadingBody;
}

void Connection::Dispatch() {
  http::Dispatch decision;
  // A throwing dispatcher or handler must not take the I/O thread or a worker
  // down with it; the client gets a 500 instead.
  try {
    decision = server_.dispatcher(req_);
  } catch (...) {
    InternalError(response_);
    response_ready_ = true;
    return;
  }
  if (decision.answer) {
    response_ = std::move(*decision.answer);
    response_ready_ = true;
  } else if (decision.work) {
    RunWork(std::move(decision.work));
  } else {
    InternalError(response_);
    response_ready_ = true;
  }
}

void Connection::RunWork(Work work) {
  // A client that sent its request and closed at once is seen here, before
  // the work is even queued.
  if (decoder_->done() && ClientLeft()) return Abort();
  // The request is in req_ now; a waiting connection keeps no buffer.
  buffer_.Release();
  reserved_ = server_.budget.typical_response();
  work_ = std::move(work);
  work_exchange_ = exchange_;
  work_deadline_ = write_deadline_;
  worker_ref_ = shared_from_this();
  server_.workers.Post(*this);
}

void Connection::Run() {
  std::shared_ptr<Connection> self = std::move(worker_ref_);
  const Work work = std::move(work_);
  const std::uint64_t exchange = work_exchange_;
  const Clock::time_point deadline = work_deadline_;
  Response response;
  // Work that waited for a worker past the write limit, or whose client
  // has left, would answer a connection that is closed by now; it is
  // skipped, so that a backlog does not keep the workers busy with
  // requests no one waits for.
  if (Clock::now() < deadline && !abandoned_.load(std::memory_order_acquire)) {
    try {
      const base::ScopedDeadline scoped(deadline);  // bounds the handler's own waits
      work(req_, response);
    } catch (...) {
      InternalError(response);
    }
  }
  SentPart sent;
  if (FinishOnWorker(exchange, deadline, response, self, sent)) return;
  // The I/O thread leaves req_ alone until this answer is back, and the
  // worker hands its reference over here, so the connection always ends
  // on its own thread.
  asio::io_context& io = loop_.io();
  asio::post(io, [self = std::move(self), exchange, response = std::move(response),
                  sent = std::move(sent)]() mutable {
    self->OnResponse(exchange, std::move(response), std::move(sent));
  });
}

void Connection::Drop() {
  work_ = nullptr;
  worker_ref_.reset();
}

void Connection::OnResponse(std::uint64_t exchange, Response response, SentPart sent) {
  if (state_ == State::kClosed || exchange != exchange_ || response_ready_) return;
  EndHandover();  // offered after this worker had finished: no one takes it now
  if (Clock::now() >= write_deadline_) return Abort();
  if (watching_) {
    // Nothing else is pending while the response is awaited.
    error_code ignored;
    socket_.cancel(ignored);
    watching_ = false;
  }
  reserved_ = 0;
  // The answer of a client that has gone is dropped without a write.
  if (state_ == State::kAwaitingResponse && sent.bytes == 0 && ClientLeft()) return Abort();
  response_ = std::move(response);
  server_.budget.NoteResponse(StorageOf(response_.body));
  response_ready_ = true;
  if (sent.bytes > 0) return ContinueWorkerWrite(std::move(sent));
  // While the body is still coming, a read is pending and will carry on.
  if (state_ == State::kAwaitingResponse) return Process();
  Recharge();
}

void Connection::Refuse(int status) {
  // A HEAD request refused for its head or body still gets no content back.
  keep_alive_ = false;
  ++exchange_;  // a worker still busy with this request answers no one
  reserved_ = 0;
  ClearResponse(response_);
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(ReasonPhrase(status));
  WriteError(response_, text, status);
  response_ready_ = true;
  state_ = State::kAwaitingResponse;
  write_deadline_ = Clock::now() + ToClock(server_.options.write_timeout);
}

void Connection::SendContinue() {
  state_ = State::kSendingContinue;
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->state_ == State::kClosed) return;
                      if (ec) return self->Abort();
                      self->state_ = State::kReadingBody;
                      self->Process();
                    });
}

// Sends the response, at once if the socket takes it all, which is the
// common case; returns true when the connection can go on to the next
// request right away.
bool Connection::WriteResponse() {
  state_ = State::kWriting;
  bool close = !keep_alive_ || WantsClose(response_) || loop_.draining();
  keep_alive_ = !close;
  ResponseFraming framing{.close = close, .keep_alive_header = !close && req_.version == 10};
  std::string& head = loop_.scratch();
  head.clear();
  AppendResponseHead(response_, framing, head);
  std::string_view body = BodyToSend(response_, head_request_);

  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                               asio::buffer(body.data(), body.size())};
  error_code ec;
  std::size_t sent = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block) {
    sent = 0;
  } else if (ec) {
    Abort();
    return false;
  }
  if (sent == head.size() + body.size()) return FinishResponse();

  if (sent > 0) last_progress_ = Clock::now();

  WriteRestFrom(head, sent, body.size());
  return false;
}

void Connection::WriteRestFrom(std::string_view head, std::size_t sent, std::size_t body_size) {
  // The rest goes out asynchronously: the head's remainder moves out of
  // where it was built, the body stays where it is, in response_.
  std::size_t head_sent = std::min(sent, head.size());
  unsent_head_.assign(head, head_sent);
  body_sent_ = sent - head_sent;
  body_size_ = body_size;
  WriteRest();
}

// One write at a time rather than one composed write, so that each step of
// progress is seen: the memory budget closes the connections that stall.
void Connection::WriteRest() {
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(unsent_head_),
      asio::buffer(response_.body.data() + body_sent_, body_size_ - body_sent_)};
  socket_.async_write_some(
      buffers, [self = shared_from_this()](const error_code& ec, std::size_t n) {
        if (self->state_ == State::kClosed) return;
        if (ec) return self->Abort();
        self->last_progress_ = Clock::now();
        std::size_t head_part = std::min(n, self->unsent_head_.size());
        self->unsent_head_.erase(0, head_part);
        self->body_sent_ += n - head_part;
        if (!self->unsent_head_.empty() || self->body_sent_ < self->body_size_) {
          return self->WriteRest();
        }
        std::string().swap(self->unsent_head_);
        if (self->FinishResponse()) {
          self->Process();
        } else {
          self->Recharge();
        }
      });
}

bool Connection::FinishResponse() {
  ClearResponse(response_);
  // A response framed for keeping the connection, written by a worker
  // before a graceful stop began, ends it all the same.
  if (!keep_alive_ || loop_.draining()) {
    StartLinger();
    return false;
  }
  BeginRequest();
  return true;
}

void Connection::StartLinger() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Abort();
  state_ = State::kLingering;
  linger_deadline_ =
      Clock::now() + std::min<Clock::duration>(kLingerTime, ToClock(server_.options.read_timeout));
  buffer_.Consume(buffer_.data().size());
  Linger();
}

void Connection::Linger() {
  std::span<char> room = buffer_.Prepare(BufferPool::kBlockSize);
  socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::WatchForDeparture() {
  if (watching_) return;
  watching_ = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      [self = shared_from_this(), exchange = exchange_](const error_code& ec) {
        if (exchange != self->exchange_) return;
        self->watching_ = false;
        // The next request, or the client leaving, after a response the
        // worker wrote.
        if (self->EndHandover()) return self->CompleteWrittenResponse();
        if (ec || self->state_ != State::kAwaitingResponse || self->response_ready_) {
          return;
        }
        // Otherwise bytes of a further request wait, which are
        // read once this one is answered.
        if (self->ClientLeft()) self->Abort();
      });
  OfferHandover();
}

bool Connection::ClientLeft() { return PeerLeft(socket_.native_handle()); }

bool Connection::PeerLeft(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // Bytes are waiting; the end of the stream may lie behind them.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::ReadMore() {
  // While the memory budget is spent no new request, nor more of a head, is
  // read; the loop's sweep resumes the connection.
  if (state_ == State::kReadingHead && server_.budget.over() && !loop_.draining()) {
    parked_ = true;
    if (!parked_self_) parked_self_ = shared_from_this();
    return;
  }
  if (state_ == State::kReadingHead && buffer_.empty()) {
    buffer_.Release();
    socket_.async_read_some(asio::buffer(idle_bytes_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->OnIdleRead(ec, n);
                            });
    return;
  }
  std::span<char> room = buffer_.Prepare(server_.options.max_header_bytes + 1);
  if (room.empty()) return Refuse(state_ == State::kReadingHead ? 431 : 400);
  socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnIdleRead(const error_code& ec, std::size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) return Abort();
  last_progress_ = Clock::now();
  std::span<char> room = buffer_.Prepare(server_.options.max_header_bytes + 1);
  std::memcpy(room.data(), idle_bytes_.data(), n);
  buffer_.Commit(n);
  if (n == idle_bytes_.size()) {
    // More is likely waiting; take it now rather than after another wait.
    // The socket is non-blocking, and a failure shows again on the next read.
    error_code read_ec;
    std::size_t more = socket_.read_some(asio::buffer(room.data() + n, room.size() - n), read_ec);
    if (!read_ec) buffer_.Commit(more);
  }
  Process();
}

void Connection::OnRead(const error_code& ec, std::size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) return Abort();
  last_progress_ = Clock::now();
  buffer_.Commit(n);
  if (state_ == State::kLingering) {
    buffer_.Consume(buffer_.data().size());
    Linger();
    return Recharge();
  }
  Process();
}

}  // namespace http

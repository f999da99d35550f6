// A response's way out from the I/O thread: at once when the socket takes
// it all, the common case, and otherwise one write at a time; then the
// connection goes on to the next request or closes after lingering.
#include <algorithm>
#include <array>
#include <string>

#include <boost/asio/write.hpp>

#include "platform/http/connection.h"
#include "platform/http/connection_util.h"
#include "platform/http/response_head.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a closing connection keeps reading what the client still sends:
// closing with unread data resets the connection, which can destroy the
// response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);

}  // namespace

std::string_view Connection::BodyToSend(const Response& wr, bool head_request) {
  if (head_request || !StatusAllowsBody(FinalStatus(wr.status))) return {};
  return wr.body;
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
  write_deadline_ = Clock::now() + ToClock(server_.options.write_timeout);
  StartWriting();
}

void Connection::SendContinue() {
  MoveTo(State::kSendingContinue);
  asio::async_write(Socket(), asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->state_ == State::kClosed) return;
                      if (ec) return self->Abort();
                      self->MoveTo(State::kReadingBody);
                      self->Process();
                    });
}

void Connection::StartWriting() {
  MoveTo(State::kWriting);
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
  std::size_t sent = Socket().write_some(buffers, ec);
  if (ec == asio::error::would_block) {
    sent = 0;
  } else if (ec) {
    return Abort();
  }
  if (sent == head.size() + body.size()) return FinishResponse();
  if (sent > 0) last_progress_ = Clock::now();
  WriteRestFrom(head, sent, body.size());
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
  Socket().async_write_some(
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
        self->FinishResponse();
        self->Process();
      });
}

void Connection::FinishResponse() {
  ClearResponse(response_);
  // A response framed for keeping the connection, written by a worker
  // before a graceful stop began, ends it all the same.
  if (!keep_alive_ || loop_.draining()) return StartLinger();
  MoveTo(State::kReadingHead);
  BeginRequest();
}

void Connection::StartLinger() {
  error_code ec;
  Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Abort();
  MoveTo(State::kLingering);
  linger_deadline_ =
      Clock::now() + std::min<Clock::duration>(kLingerTime, ToClock(server_.options.read_timeout));
  Linger();
}

void Connection::Linger() {
  // What the client sent is read to be dropped; its end ends the connection.
  if (held_error_) return Abort();
  buffer_.Consume(buffer_.data().size());
  held_ = 0;
  Recharge();
  if (reading_) return;  // the read that is out comes back here
  ReadIntoBuffer(buffer_.Prepare(BufferPool::kBlockSize));
}

}  // namespace http

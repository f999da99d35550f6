// A worker's response written by the worker itself. Handing each response
// back to the I/O thread costs that thread a wake-up (and the machine an
// interrupt to the core it sleeps on) only to make one write; while the
// connection merely waits for the response, the worker can make the write
// as well, and the I/O thread learns of it on the next event it wakes for
// anyway: the client's next request or its leaving. Everything else about
// the exchange stays on the I/O thread.
#include <sys/socket.h>
#include <sys/uio.h>

#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http/connection.h"
#include "platform/http/response_head.h"

namespace http {

void Connection::OfferHandover() {
  // A response that ends the connection is left to this thread, which
  // closes it at once after the write; so is one followed by a pipelined
  // request already read, which would wait for no further event. Without a
  // read out, nothing would tell this thread that the response is written
  // but the sweep.
  if (!keep_alive_ || loop_.draining() || !reading_ || !buffer_.empty() || held_ > 0) return;
  {
    std::lock_guard lock(handover_mu_);
    handover_.offered = true;
    handover_.exchange = exchange_;
    handover_.fd = Socket().native_handle();
    handover_.head_request = head_request_;
    handover_.version = req_.version;
  }
  MoveTo(State::kHandedOver);
}

bool Connection::EndHandover(bool referenced) {
  std::shared_ptr<Connection> worker_self;
  bool written = false;
  {
    std::lock_guard lock(handover_mu_);
    handover_.offered = false;
    written = std::exchange(handover_.written, false);
    if (written) written_storage_ = handover_.body_storage;
    worker_self = std::move(handover_.worker_self);
  }
  MoveTo(State::kAwaitingWork);
  // The last reference may go only once no member of this connection runs.
  if (worker_self && !referenced) {
    boost::asio::post(loop_.io(), [self = std::move(worker_self)] {});
  }
  return written;
}

bool Connection::TakeWrittenResponse() {
  {
    std::lock_guard lock(handover_mu_);
    if (!handover_.written) return false;
  }
  return EndHandover();
}

void Connection::CompleteWrittenResponse() {
  reserved_ = 0;
  last_progress_ = Clock::now();
  server_.budget.NoteResponse(written_storage_);
  MoveTo(State::kWriting);
  FinishResponse();
}

bool Connection::FinishOnWorker(std::uint64_t exchange, Clock::time_point deadline,
                                Response& response, std::shared_ptr<Connection>& self,
                                SentPart& sent) {
  if (WantsClose(response)) return false;
  std::lock_guard lock(handover_mu_);
  if (!handover_.offered || handover_.exchange != exchange) return false;
  handover_.offered = false;
  // Past the write limit the I/O thread closes the connection as it always
  // has. A client that has gone is not looked for here: the I/O thread
  // watches for that, and ends the offer when it sees it.
  if (Clock::now() >= deadline) return false;

  thread_local std::string head;
  head.clear();
  AppendResponseHead(response, {.close = false, .keep_alive_header = handover_.version == 10},
                     head);
  const std::size_t body_size = BodyToSend(response, handover_.head_request).size();
  iovec parts[2] = {{head.data(), head.size()}, {response.body.data(), body_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t n = ::sendmsg(handover_.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  // Nothing went out (the socket is full, or failing): the I/O thread
  // writes the response, or meets the failure, as it would have anyway.
  if (n <= 0) return false;
  const auto done = static_cast<std::size_t>(n);
  if (done < head.size() + body_size) {
    sent = {head, done, body_size};
    return false;
  }
  handover_.written = true;
  handover_.body_storage = StorageOf(response.body);
  handover_.worker_self = std::move(self);
  return true;
}

void Connection::ContinueWorkerWrite(SentPart sent) {
  MoveTo(State::kWriting);
  last_progress_ = Clock::now();
  WriteRestFrom(sent.head, sent.bytes, sent.body_size);
  Recharge();
}

}  // namespace http

// A request's way to its answer: the dispatcher's decision on the I/O
// thread, the work on a worker, and the answer's way back.
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/base/deadline.h"
#include "platform/http/connection.h"
#include "platform/http/connection_util.h"

namespace http {

namespace asio = boost::asio;

void Connection::Dispatch() {
  http::Dispatch decision;
  // A throwing dispatcher or handler must not take the I/O thread or a worker
  // down with it; the client gets a 500 instead.
  try {
    decision = server_.dispatcher(req_);
  } catch (...) {
    InternalError(response_);
    answered_ = true;
    return;
  }
  if (decision.answer) {
    response_ = std::move(*decision.answer);
    answered_ = true;
  } else if (decision.work) {
    RunWork(std::move(decision.work));
  } else {
    InternalError(response_);
    answered_ = true;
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
  if (state_ == State::kClosed || exchange != exchange_) return;
  // Offered after this worker had finished: no one takes it now. The
  // handler that called this holds the connection.
  if (state_ == State::kHandedOver) EndHandover(true);
  if (Clock::now() >= write_deadline_) return Abort();
  reserved_ = 0;
  // The answer of a client that has gone is dropped without a write.
  const bool request_read = state_ == State::kAwaitingWork;
  if (request_read && sent.bytes == 0 && ClientLeft()) return Abort();
  response_ = std::move(response);
  server_.budget.NoteResponse(StorageOf(response_.body));
  if (sent.bytes > 0) return ContinueWorkerWrite(std::move(sent));
  if (!request_read) {
    // The body is still coming; its end writes the answer.
    answered_ = true;
    return Recharge();
  }
  StartWriting();
  Process();
}

}  // namespace http

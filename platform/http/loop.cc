#include "platform/http/loop.h"

#include "platform/http/connection.h"

namespace http {

void Loop::Add(Connection* c) {
  c->next_ = first_;
  if (first_ != nullptr) first_->prev_ = c;
  first_ = c;
}

void Loop::Remove(Connection* c) {
  if (c->prev_ != nullptr) {
    c->prev_->next_ = c->next_;
  } else if (first_ == c) {
    first_ = c->next_;
  }
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

void Loop::StartSweeping(Clock::duration interval) {
  interval_ = interval;
  sweep_.expires_after(interval_);
  sweep_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Sweep();
  });
}

void Loop::Sweep() {
  if (stopping_) return;
  Clock::time_point now = Clock::now();
  for (Connection* c = first_; c != nullptr; c = c->next_) c->CheckDeadline(now);
  StartSweeping(interval_);
}

void Loop::Stop() {
  stopping_ = true;
  sweep_.cancel();
  for (Connection* c = first_; c != nullptr; c = c->next_) c->Abort();
}

}  // namespace http

#include "platform/http/loop.h"

#include <algorithm>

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
  if (budget_.over()) {
    Shed(now);
  } else {
    for (Connection* c = first_; c != nullptr; c = c->next_) c->Resume();
  }
  StartSweeping(interval_);
}

void Loop::Shed(Clock::time_point now) {
  // A connection that moved bytes since the last sweep is being served and
  // is left alone; of the others, the one stalled longest goes first.
  candidates_.clear();
  for (Connection* c = first_; c != nullptr; c = c->next_) {
    if (c->StalledSince(now - interval_)) candidates_.push_back(c);
  }
  std::sort(candidates_.begin(), candidates_.end(),
            [](Connection* a, Connection* b) { return a->last_progress_ < b->last_progress_; });
  for (Connection* c : candidates_) {
    if (budget_.relieved()) break;
    c->Abort();
  }
  candidates_.clear();
}

void Loop::Stop() {
  stopping_ = true;
  sweep_.cancel();
  for (Connection* c = first_; c != nullptr; c = c->next_) c->Abort();
}

void Loop::Drain() {
  draining_ = true;
  for (Connection* c = first_; c != nullptr; c = c->next_) c->OnDrain();
}

Connection* Loop::OldestIdle() const {
  Connection* oldest = nullptr;
  for (Connection* c = first_; c != nullptr; c = c->next_) {
    if (c->IsIdle() && (oldest == nullptr || c->read_deadline_ < oldest->read_deadline_))
      oldest = c;
  }
  return oldest;
}

Loop::Clock::time_point Loop::OldestIdleSince() const {
  Connection* oldest = OldestIdle();
  return oldest != nullptr ? oldest->read_deadline_ : Clock::time_point::max();
}

bool Loop::CloseOldestIdle() {
  Connection* oldest = OldestIdle();
  if (oldest == nullptr) return false;
  oldest->Abort();
  return true;
}

}  // namespace http

#include "platform/http/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace http {

std::unique_ptr<char[]> BufferPool::Take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kBlockSize);
  std::unique_ptr<char[]> block = std::move(spare_.back());
  spare_.pop_back();
  return block;
}

void BufferPool::Give(std::unique_ptr<char[]> block) {
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(block));
}

void ReadBuffer::Consume(std::size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> ReadBuffer::Prepare(std::size_t limit) {
  constexpr std::size_t kMinRoom = BufferPool::kBlockSize / 2;
  if (!storage_) {
    storage_ = pool_->Take();
    capacity_ = BufferPool::kBlockSize;
  }
  if (capacity_ - end_ < kMinRoom && begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < kMinRoom && capacity_ < limit) {
    Grow(std::min(std::max(capacity_ * 2, end_ + kMinRoom), limit));
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ReadBuffer::Grow(std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(bigger.get(), storage_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  if (capacity_ == BufferPool::kBlockSize) pool_->Give(std::move(storage_));
  storage_ = std::move(bigger);
  capacity_ = capacity;
}

void ReadBuffer::Release() {
  if (!storage_ || begin_ != end_) return;
  if (capacity_ == BufferPool::kBlockSize) pool_->Give(std::move(storage_));
  storage_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

}  // namespace http

// The bytes a connection has read and not yet parsed. Storage comes from a
// pool owned by the connection's I/O thread and goes back to it whenever the
// connection has nothing buffered, so an idle connection holds no buffer.
#ifndef PLATFORM_HTTP_READ_BUFFER_H_
#define PLATFORM_HTTP_READ_BUFFER_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace http {

// Blocks of one standard size, reused by the connections of one I/O thread.
// Used from that thread only, so it needs no lock.
class BufferPool {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  // A block of kBlockSize bytes.
  std::unique_ptr<char[]> Take();

  // Takes a block back; keeps at most a few spare.
  void Give(std::unique_ptr<char[]> block);

 private:
  static constexpr std::size_t kMaxSpare = 64;
  std::vector<std::unique_ptr<char[]>> spare_;
};

class ReadBuffer {
 public:
  explicit ReadBuffer(BufferPool& pool) : pool_(&pool) {}
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The unparsed bytes.
  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }

  // The bytes of storage held, read or not.
  std::size_t capacity() const { return capacity_; }

  // Drops n bytes from the front of data().
  void Consume(std::size_t n);

  // Room to read into after data(), at least half a block when it can be
  // had: the bytes are moved to the front or the storage grown, but never
  // beyond `limit` bytes in all. Empty when data() already fills the limit.
  std::span<char> Prepare(std::size_t limit);

  // Makes n bytes read into Prepare()'s room part of data().
  void Commit(std::size_t n) { end_ += n; }

  // Returns the storage to the pool when nothing is buffered.
  void Release();

 private:
  void Grow(std::size_t capacity);

  BufferPool* pool_;
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_READ_BUFFER_H_

#pragma once
// Datagram buffers that a forwarder hands from its receive workers to its
// exchanges. A worker's own buffer is reused for the next datagram at once,
// so each exchange gets the bytes in a buffer of its own; returned buffers
// are kept for the next exchanges instead of being freed.
//
// A pool serves the exchanges of one event loop, but the workers that fill
// its buffers run on other loops too, so taking and giving back hold a
// lock (held for a vector push or pop only).

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vantrel::udp {

// The largest datagram relayed in either direction; longer ones are cut.
inline constexpr size_t kDatagramSize = 4096;

using DatagramBuffer = std::array<std::byte, kDatagramSize>;

class BufferPool;

// One buffer out of a pool and the length of the datagram in it. The buffer
// goes back to its pool when this goes.
class PooledBuffer {
 public:
  PooledBuffer(std::shared_ptr<BufferPool> pool, std::unique_ptr<DatagramBuffer> buffer,
               size_t size)
      : pool_(std::move(pool)), buffer_(std::move(buffer)), size_(size) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer();

  // The datagram; nothing after release().
  std::span<const std::byte> bytes() const {
    if (!buffer_) return {};
    return {buffer_->data(), size_};
  }
  // Gives the buffer back at once, for a holder that will wait a while
  // without needing it.
  void release();
  // A whole buffer to receive into: this one's, or, after release(), a
  // buffer taken from the pool again.
  std::span<std::byte> receiveArea();

 private:
  std::shared_ptr<BufferPool> pool_;
  std::unique_ptr<DatagramBuffer> buffer_;
  size_t size_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Keeps at most `keep` idle buffers: after a burst the buffers beyond
  // that are freed as they come back, so idle memory stays bounded.
  explicit BufferPool(size_t keep) : keep_(keep) {}

  // A buffer holding a copy of the datagram.
  PooledBuffer copyOf(std::span<const std::byte> datagram);

  size_t idle() const;

 private:
  friend class PooledBuffer;
  std::unique_ptr<DatagramBuffer> take();
  void giveBack(std::unique_ptr<DatagramBuffer> buffer);

  size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DatagramBuffer>> free_;
};

}  // namespace vantrel::udp

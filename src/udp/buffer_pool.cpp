/*
 * Lends fixed-size datagram buffers and takes them back under one mutex, each lent buffer sharing
 * ownership of its pool so that the pool is still there on return.
 */
#include "udp/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace vantrel::udp {

PooledBuffer::~PooledBuffer() {
  if (buffer_) pool_->giveBack(std::move(buffer_));
}

void PooledBuffer::release() {
  // The move leaves buffer_ null, so the destructor does not give it back a second time.
  if (buffer_) pool_->giveBack(std::move(buffer_));
  size_ = 0;
}

std::span<std::byte> PooledBuffer::receiveArea() {
  if (!buffer_) buffer_ = pool_->take();
  return {buffer_->data(), buffer_->size()};
}

std::unique_ptr<DatagramBuffer> BufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  // Allocated outside the lock and left uninitialised.
  return std::make_unique_for_overwrite<DatagramBuffer>();
}

size_t BufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

PooledBuffer BufferPool::copyOf(std::span<const std::byte> datagram) {
  std::unique_ptr<DatagramBuffer> buffer = take();
  // A 5000-byte datagram is cut to 4096; an empty one skips memcpy, as its data pointer may be
  // null.
  const size_t size = std::min(datagram.size(), buffer->size());
  if (size > 0) std::memcpy(buffer->data(), datagram.data(), size);
  return PooledBuffer(shared_from_this(), std::move(buffer), size);
}

void BufferPool::giveBack(std::unique_ptr<DatagramBuffer> buffer) {
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(buffer));
  // Else the buffer is freed as it goes, after the lock.
}

}  // namespace vantrel::udp

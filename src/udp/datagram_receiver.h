#pragma once
// A receive worker's side of the bound socket: a thread of its own blocked
// in one receive call on the socket, which the kernel wakes exclusively, so
// that each datagram wakes one of the workers and the socket is in no epoll
// set that a reply sent from it would walk. The call waits for the first
// datagram and takes those already queued behind it without waiting.

#include "net/failure.h"

#include <sys/socket.h>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace vantrel::udp {

inline constexpr size_t kDatagramSize = 4096;

// The most datagrams a worker takes in one call: the one it waited for and
// those queued behind it. 16 fill well under 32 busy clients and keep a
// worker's buffers at 64 KiB.
inline constexpr size_t kReceiveBatch = 16;

// Makes the bound socket one that workers block on: blocking (every
// operation of the loops on it passes MSG_DONTWAIT), with timeout as the
// receive time-out, after which a worker looks for the shutdown.
std::error_code prepareForWorkers(int fd, std::chrono::milliseconds timeout);

// Wakes every worker blocked on the socket, for the shutdown: receives end
// at once from then on, and the socket can still send.
void stopReceiving(int fd);

class DatagramReceiver {
 public:
  // fd is borrowed: the forwarder closes it once every worker has ended.
  DatagramReceiver(int fd, const asio::ip::udp::endpoint& local);

  // Blocks until a datagram comes, the time-out passes or receiving is
  // stopped. The count of datagrams taken; 0 once stopped; a time-out is
  // the failure net::NetErrc::timeout.
  net::Result<size_t> receive();

  // The i-th datagram of the last receive, cut to kDatagramSize.
  std::span<const std::byte> data(size_t i) const;
  const asio::ip::udp::endpoint& sender(size_t i) const { return senders_[i]; }

 private:
  int fd_;
  asio::ip::udp::endpoint local_;
  std::unique_ptr<std::array<std::byte, kDatagramSize>[]> buffers_;
  std::array<asio::ip::udp::endpoint, kReceiveBatch> senders_;
  std::array<::mmsghdr, kReceiveBatch> headers_{};
  std::array<::iovec, kReceiveBatch> areas_{};
};

}  // namespace vantrel::udp

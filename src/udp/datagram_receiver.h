#pragma once
// A receive worker's side of the bound socket: a thread of its own blocked
// in one receive call on the socket, which the kernel wakes exclusively, so
// that each datagram wakes one of the workers and the socket is in no epoll
// set that a reply sent from it would walk. The call waits for the first
// datagram and takes those already queued behind it without waiting.

#include "net/failure.h"

#include <pthread.h>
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
// receive time-out, after which a worker looks for the shutdown. Installs
// the handler of the wake signal too, once in the process.
std::error_code prepareForWorkers(int fd, std::chrono::milliseconds timeout);

// Interrupts the receive of the worker that runs on thread, for the
// shutdown: that receive returns 0, and the socket is left as it was (a
// socket handed in by the service manager is the next instance's too). A
// wake that reaches the worker between its look for the shutdown and its
// receive is lost; the caller wakes it again until it has ended.
void wakeReceiver(pthread_t thread);

class DatagramReceiver {
 public:
  // fd is borrowed: the forwarder closes it once every worker has ended.
  // Made on the thread that receives, which takes the wake signal from
  // then on.
  DatagramReceiver(int fd, const asio::ip::udp::endpoint& local);

  // Blocks until a datagram comes, the time-out passes or the thread is
  // woken. The count of datagrams taken; 0 when woken (by wakeReceiver or
  // any other signal); a time-out is the failure net::NetErrc::timeout.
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

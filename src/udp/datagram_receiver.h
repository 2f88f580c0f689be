#pragma once
// A receive thread's buffers for the bound sockets it is woken for: each
// call takes, without waiting, the datagrams queued on one socket, up to a
// batch, each with its sender.

#include "net/failure.h"

#include <sys/socket.h>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace vantrel::udp {

inline constexpr size_t kDatagramSize = 4096;

// The most datagrams a thread takes in one call. 16 fill well under 32 busy
// clients and keep a thread's buffers at 64 KiB.
inline constexpr size_t kReceiveBatch = 16;

class DatagramReceiver {
 public:
  DatagramReceiver();

  // The count of datagrams taken from fd (borrowed), 0 when none is
  // queued. local names the socket in a failure.
  net::Result<size_t> receive(int fd, const asio::ip::udp::endpoint& local);

  // The i-th datagram of the last receive, cut to kDatagramSize.
  std::span<const std::byte> data(size_t i) const;
  const asio::ip::udp::endpoint& sender(size_t i) const { return senders_[i]; }

 private:
  std::unique_ptr<std::array<std::byte, kDatagramSize>[]> buffers_;
  std::array<asio::ip::udp::endpoint, kReceiveBatch> senders_;
  std::array<::mmsghdr, kReceiveBatch> headers_{};
  std::array<::iovec, kReceiveBatch> areas_{};
};

}  // namespace vantrel::udp

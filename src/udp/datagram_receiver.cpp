#include "udp/datagram_receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::udp {

DatagramReceiver::DatagramReceiver()
    : buffers_(
          std::make_unique_for_overwrite<std::array<std::byte, kDatagramSize>[]>(kReceiveBatch)) {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    areas_[i] = {buffers_[i].data(), kDatagramSize};
    headers_[i].msg_hdr.msg_iov = &areas_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

net::Result<size_t> DatagramReceiver::receive(int fd, const asio::ip::udp::endpoint& local) {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    headers_[i].msg_hdr.msg_name = senders_[i].data();
    headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
  }
  for (;;) {
    const int n = ::recvmmsg(fd, headers_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) senders_[i].resize(headers_[i].msg_hdr.msg_namelen);
      return static_cast<size_t>(n);
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return size_t{0};
    return net::Failure::socket("read", "udp", net::SocketAddress{local.address(), local.port()},
                                std::nullopt, "recvmmsg", {error, std::system_category()});
  }
}

std::span<const std::byte> DatagramReceiver::data(size_t i) const {
  return {buffers_[i].data(), std::min<size_t>(headers_[i].msg_len, kDatagramSize)};
}

}  // namespace vantrel::udp

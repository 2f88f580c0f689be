#include "udp/datagram_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::udp {

std::error_code prepareForWorkers(int fd, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return {errno, std::system_category()};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval wait{static_cast<time_t>(seconds.count()),
                     static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return {errno, std::system_category()};
  return {};
}

void stopReceiving(int fd) {
  // A datagram socket without a peer reports ENOTCONN, yet marks its
  // receiving side shut and wakes every receiver.
  ::shutdown(fd, SHUT_RD);
}

DatagramReceiver::DatagramReceiver(int fd, const asio::ip::udp::endpoint& local)
    : fd_(fd),
      local_(local),
      buffers_(
          std::make_unique_for_overwrite<std::array<std::byte, kDatagramSize>[]>(kReceiveBatch)) {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    areas_[i] = {buffers_[i].data(), kDatagramSize};
    headers_[i].msg_hdr.msg_iov = &areas_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

net::Result<size_t> DatagramReceiver::receive() {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    headers_[i].msg_hdr.msg_name = senders_[i].data();
    headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
  }
  for (;;) {
    const int n = ::recvmmsg(fd_, headers_.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (n >= 0) {
      // Once receiving is stopped, each receive of the call "succeeds"
      // with nothing and no sender: what came before those is all there is.
      size_t taken = 0;
      while (taken < static_cast<size_t>(n) && headers_[taken].msg_hdr.msg_namelen != 0) {
        senders_[taken].resize(headers_[taken].msg_hdr.msg_namelen);
        ++taken;
      }
      return taken;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const net::SocketAddress local{local_.address(), local_.port()};
    if (error == EAGAIN || error == EWOULDBLOCK)
      return net::Failure::socket("read", "udp", local, std::nullopt, "", net::NetErrc::timeout);
    return net::Failure::socket("read", "udp", local, std::nullopt, "recvmmsg",
                                {error, std::system_category()});
  }
}

std::span<const std::byte> DatagramReceiver::data(size_t i) const {
  return {buffers_[i].data(), std::min<size_t>(headers_[i].msg_len, kDatagramSize)};
}

}  // namespace vantrel::udp

#include "udp/datagram_receiver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vantrel::udp {

namespace {

// A signal sent to one worker's thread ends its blocked receive with EINTR.
// Chosen over a descriptor polled beside the socket, which would add a
// system call to every wake and wake every worker for each datagram
// instead of the one the kernel picks. SIGURG is ignored by default, so a
// stray one does no harm, and the process asks for it from no socket.
constexpr int kWakeSignal = SIGURG;

// Nothing to do: the interrupted receive is the whole point.
extern "C" void onWake(int) {}

std::error_code installWakeHandler() {
  struct sigaction action {};
  action.sa_handler = onWake;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a restarted receive would block again. (A socket with a
  // receive time-out is never restarted anyway; this does not rely on it.)
  action.sa_flags = 0;
  if (::sigaction(kWakeSignal, &action, nullptr) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code prepareForWorkers(int fd, std::chrono::milliseconds timeout) {
  static const std::error_code installed = installWakeHandler();
  if (installed) return installed;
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

void wakeReceiver(pthread_t thread) {
  // The thread may have ended already: it is not joined before its last
  // wake, and a signal to an ended thread is dropped.
  ::pthread_kill(thread, kWakeSignal);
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
  // Whatever mask the thread inherited from the one that started it.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
}

net::Result<size_t> DatagramReceiver::receive() {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    headers_[i].msg_hdr.msg_name = senders_[i].data();
    headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
  }
  const int n = ::recvmmsg(fd_, headers_.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
  if (n >= 0) {
    for (int i = 0; i < n; ++i) senders_[i].resize(headers_[i].msg_hdr.msg_namelen);
    return static_cast<size_t>(n);
  }
  const int error = errno;
  // Only the wait for the first datagram blocks, so a signal interrupts
  // the call before it has taken any: nothing is lost, and the caller
  // looks for the shutdown before it receives again.
  if (error == EINTR) return size_t{0};
  const net::SocketAddress local{local_.address(), local_.port()};
  if (error == EAGAIN || error == EWOULDBLOCK)
    return net::Failure::socket("read", "udp", local, std::nullopt, "", net::NetErrc::timeout);
  return net::Failure::socket("read", "udp", local, std::nullopt, "recvmmsg",
                              {error, std::system_category()});
}

std::span<const std::byte> DatagramReceiver::data(size_t i) const {
  return {buffers_[i].data(), std::min<size_t>(headers_[i].msg_len, kDatagramSize)};
}

}  // namespace vantrel::udp

#include "supervision/notify_socket.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vantrel::supervision {

std::optional<NotifyAddress> notifyAddress(std::string_view name) {
  if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) return std::nullopt;
  NotifyAddress to;
  to.address.sun_family = AF_UNIX;
  // A path needs no terminating NUL when it fills sun_path, which Linux
  // accepts; an abstract name is its bytes after a leading NUL, no more.
  if (name.size() > sizeof(to.address.sun_path)) return std::nullopt;
  std::memcpy(to.address.sun_path, name.data(), name.size());
  if (name.front() == '@') to.address.sun_path[0] = '\0';
  to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return to;
}

NotifySocket::NotifySocket(std::string_view name) {
  auto to = notifyAddress(name);
  if (!to) return;
  to_ = *to;
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

NotifySocket NotifySocket::fromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr ? NotifySocket(name) : NotifySocket();
}

bool NotifySocket::send(std::string_view message, Delivery delivery) const {
  if (!fd_.valid()) return false;
  iovec part{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_name = const_cast<sockaddr_un*>(&to_.address);
  header.msg_namelen = to_.length;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // A waiting send waits as long as the manager takes to drain its socket;
  // the signal wait's handler is installed without SA_RESTART, so an
  // interrupted send is sent again. errno is the caller's: a failure here
  // is nobody's business.
  const int flags = MSG_NOSIGNAL | (delivery == Delivery::dropWhenFull ? MSG_DONTWAIT : 0);
  const int saved = errno;
  ssize_t sent;
  while ((sent = ::sendmsg(fd_.get(), &header, flags)) < 0 && errno == EINTR) {
  }
  errno = saved;
  return sent >= 0;
}

}  // namespace vantrel::supervision

/*
 * Turns the descriptors that the environment announces into a locked list of checked sockets, from
 * which a caller takes the one bound to a given address. adoptInheritedSockets fills the list and
 * has to run first; takeInheritedSocket then moves single descriptors out, and
 * closeUnclaimedInheritedSockets drops the rest. A descriptor is a bare number until inspectSocket
 * accepts it; from then on a UniqueFd owns it, through the list and out to the taker.
 */
#include "sys/inherited_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantrel::sys {

namespace {

// Digits only, as the manager writes them: no sign, blank or suffix.
std::optional<unsigned long> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With only digits left, what fails here is a number too large for unsigned long.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// An option that cannot be read gives nullopt, which compares unequal to every number, so the `!=
// 1` and `!= 0` tests in inspectSocket refuse the socket in that case too.
std::optional<int> intOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0 || length != sizeof value)
    return std::nullopt;
  return value;
}

bool isUnspecifiedV6(const sockaddr_in6& address) {
  return std::memcmp(&address.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0;
}

// The port stays in network byte order: it is only compared with zero, which reads the same in
// either order.
uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address).sin_port;
  return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

bool sameAddress(const sockaddr_storage& bound, const sockaddr* address, socklen_t length) {
  if (address->sa_family != bound.ss_family) return false;
  if (bound.ss_family == AF_INET) {
    // Checked before the cast, so that no field beyond the caller's buffer is read.
    if (length < sizeof(sockaddr_in)) return false;
    const auto& a = reinterpret_cast<const sockaddr_in&>(bound);
    const auto& b = *reinterpret_cast<const sockaddr_in*>(address);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (length < sizeof(sockaddr_in6)) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(bound);
  const auto& b = *reinterpret_cast<const sockaddr_in6*>(address);
  // The scope counts as part of the address: fe80::1 can exist on two interfaces, and only the
  // scope id tells those sockets apart. The flow label is not compared.
  return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

InheritedSockets& processSockets() {
  // Filled in main before any other thread; lives until the process ends.
  static InheritedSockets sockets;
  return sockets;
}

}  // namespace

std::optional<size_t> inheritedCount(const char* listenPid, const char* listenFds, long ownPid) {
  const auto pid = decimal(listenPid);
  // A negative ownPid is ruled out before the cast, which would turn -1 into the largest unsigned
  // long, a number LISTEN_PID could spell out.
  if (!pid || ownPid <= 0 || *pid != static_cast<unsigned long>(ownPid)) return std::nullopt;
  const auto count = decimal(listenFds);
  if (!count || *count == 0 || *count > kMaxInheritedSockets) return std::nullopt;
  return static_cast<size_t>(*count);
}

std::optional<InheritedSocket> inspectSocket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  const auto domain = intOption(fd, SOL_SOCKET, SO_DOMAIN);
  const auto type = intOption(fd, SOL_SOCKET, SO_TYPE);
  const auto protocol = intOption(fd, SOL_SOCKET, SO_PROTOCOL);
  if (!domain || !type || !protocol || (*domain != AF_INET && *domain != AF_INET6))
    return std::nullopt;
  if (*type == SOCK_STREAM) {
    if (*protocol != IPPROTO_TCP || intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1)
      return std::nullopt;
  } else if (*type == SOCK_DGRAM) {
    // getpeername succeeds only on a connected socket, and a connected UDP socket receives from
    // that one peer alone; success is therefore the reason to refuse.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (*protocol != IPPROTO_UDP ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
      return std::nullopt;
  } else {
    return std::nullopt;
  }

  InheritedSocket socket;
  socket.type = *type;
  socket.boundLength = sizeof socket.bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&socket.bound), &socket.boundLength) != 0 ||
      socket.bound.ss_family != *domain || portOf(socket.bound) == 0)
    return std::nullopt;
  if (*domain == AF_INET6 && isUnspecifiedV6(reinterpret_cast<const sockaddr_in6&>(socket.bound)) &&
      intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY) != 0)
    return std::nullopt;
  // Ownership passes only after the last check. On every earlier return fd is still open and the
  // caller's to close, as adoptInheritedSockets does.
  socket.fd.reset(fd);
  return socket;
}

UniqueFd InheritedSockets::take(int type, const sockaddr* address, socklen_t length) {
  std::lock_guard lock(mutex_);
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (it->type != type || !sameAddress(it->bound, address, length)) continue;
    // Moved out before the erase, which destroys the entry and would close a descriptor still in
    // it. The erase also invalidates the iterator, so the loop ends with this match.
    UniqueFd fd = std::move(it->fd);
    sockets_.erase(it);
    // The manager hands sockets in blocking; every socket here is polled.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // F_SETFL replaces the status flags as a whole, so O_NONBLOCK is added to those just read; if
    // they could not be read, the socket is handed out unchanged.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    return fd;
  }
  return UniqueFd();
}

void InheritedSockets::add(InheritedSocket socket) {
  std::lock_guard lock(mutex_);
  sockets_.push_back(std::move(socket));
}

void InheritedSockets::closeUnclaimed() {
  std::lock_guard lock(mutex_);
  sockets_.clear();
}

size_t InheritedSockets::size() {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

void adoptInheritedSockets() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // Parsed before the unsetenv calls, since pid and fds point into the environment itself.
  const auto count = inheritedCount(pid, fds, static_cast<long>(::getpid()));
  // Names are not needed: each socket is matched by what it is bound to.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!count) return;

  std::vector<InheritedSocket> sockets;
  for (size_t i = 0; i < *count; ++i) {
    // A count of 2 gives descriptors 3 and 4.
    const int fd = kFirstInheritedFd + static_cast<int>(i);
    if (::fcntl(fd, F_GETFD) < 0) continue;  // named but not passed
    if (auto socket = inspectSocket(fd)) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      sockets.push_back(std::move(*socket));
    } else {
      // Ours by the variables, and nothing a forwarder can serve.
      ::close(fd);
    }
  }
  for (auto& socket : sockets) processSockets().add(std::move(socket));
}

UniqueFd takeInheritedSocket(int type, const sockaddr* address, socklen_t length) {
  return processSockets().take(type, address, length);
}

void closeUnclaimedInheritedSockets() {
  processSockets().closeUnclaimed();
}

}  // namespace vantrel::sys

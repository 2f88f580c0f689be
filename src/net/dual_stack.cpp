/*
 * Finds out by trial which IP families the system's sockets support. Each probe runs on first use
 * and its answer is kept in a function-local static, initialised once even when threads race.
 */
#include "net/dual_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::net {

namespace {

bool probeIpv4Mapped() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  // The port is 0, which lets the kernel choose, so a port already in use cannot fail the probe.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool probeIpv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool ipv4MappedSupported() {
  static const bool supported = probeIpv4Mapped();
  return supported;
}

bool ipv4Available() {
  static const bool available = probeIpv4();
  return available;
}

bool unspecifiedUsesDualStack() {
  return ipv4MappedSupported() || !ipv4Available();
}

}  // namespace vantrel::net

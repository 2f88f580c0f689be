#pragma once
// Whether this host has an IPv6 loopback address to bind to, for the cases
// that run over both families and skip the IPv6 one without it.

#include "sys/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace vantrel::testing {

inline bool ipv6Loopback() {
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace vantrel::testing

#include "udp/udp_open.h"

#include "net/dual_stack.h"
#include "net/resolve.h"
#include "sys/inherited_sockets.h"
#include "sys/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

std::error_code systemError(int error) {
  return {error, std::system_category()};
}

net::SocketAddress named(const udp::endpoint& endpoint) {
  return net::SocketAddress{endpoint.address(), endpoint.port()};
}

// A fresh non-blocking datagram socket of the endpoint's family, with the
// settings every socket of a forwarder has; syscall names what failed.
sys::UniqueFd openDatagramSocket(const udp::endpoint& endpoint, std::string_view& syscall) {
  // One flag decides both the address family and whether the IPv6 option is set below.
  const bool v6 = endpoint.address().is_v6();
  sys::UniqueFd fd(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) {
    syscall = "socket";
    return fd;
  }
  const int on = 1, off = 0;
  // With IPV6_V6ONLY off, an IPv6 socket carries IPv4 traffic too, as mapped addresses. The v6
  // test comes first so that an IPv4 socket skips an option that does not belong to its family.
  if ((v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    syscall = "setsockopt";
    // The close inside reset may change errno, and the callers read errno after this function
    // returns, so the setsockopt error is kept across it.
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

// Hands the descriptor to the loop.
std::shared_ptr<DeadlineSocket> adopt(runtime::EventLoop& loop, sys::UniqueFd fd, bool shared) {
  return std::make_shared<DeadlineSocket>(loop, std::move(fd), shared);
}

// The peer of a socket connected to target is target as given, so the
// socket needs no system call to learn it.
std::shared_ptr<DeadlineSocket> adoptConnected(runtime::EventLoop& loop, sys::UniqueFd fd,
                                               const udp::endpoint& local,
                                               const udp::endpoint& target) {
  return std::make_shared<DeadlineSocket>(loop, std::move(fd),
                                          DeadlineSocket::Addresses{local, target});
}

// A socket the service manager handed in, bound where this process would
// bind or where the address says; bindTo becomes its address. Broadcast is
// permitted on it as on a socket of our own.
sys::UniqueFd takeInherited(udp::endpoint& bindTo, const udp::endpoint& written) {
  for (const udp::endpoint& address : {bindTo, written}) {
    sys::UniqueFd fd = sys::takeInheritedSocket(SOCK_DGRAM, address.data(),
                                                static_cast<socklen_t>(address.size()));
    if (!fd.valid()) continue;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    bindTo = address;
    return fd;
  }
  return sys::UniqueFd();
}

}  // namespace

asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses, bool bracketed) {
  for (const auto& address : addresses)
    if (address.is_v4() != bracketed) return address;
  return addresses.front();
}

asio::awaitable<net::Result<udp::endpoint>> resolveUdp(net::ResolverPool& resolver,
                                                       const net::HostPort& address) {
  auto resolved = co_await net::resolveHost(resolver, address);
  if (!resolved) co_return resolved.failure();
  co_return udp::endpoint(pickAddress(resolved.value(), address.bracketed), address.port);
}

udp::endpoint bindEndpoint(const udp::endpoint& local, bool dualStack) {
  const auto& address = local.address();
  if (address.is_unspecified() && (dualStack || address.is_v6()))
    return udp::endpoint(asio::ip::address_v6::any(), local.port());
  return local;
}

net::Result<std::shared_ptr<DeadlineSocket>> bindListener(runtime::EventLoop& loop,
                                                          const udp::endpoint& local) {
  auto fail = [&](std::string_view syscall, std::error_code cause) {
    return net::Failure::socket("listen", "udp", named(local), std::nullopt, syscall, cause);
  };
  udp::endpoint bindTo = bindEndpoint(local, net::unspecifiedUsesDualStack());
  if (auto inherited = takeInherited(bindTo, local); inherited.valid())
    return adopt(loop, std::move(inherited), true);
  std::string_view syscall;
  sys::UniqueFd fd = openDatagramSocket(bindTo, syscall);
  if (!fd.valid()) return fail(syscall, systemError(errno));
  // No address reuse: a port that another socket holds is a failure.
  if (::bind(fd.get(), bindTo.data(), static_cast<socklen_t>(bindTo.size())) != 0)
    return fail("bind", systemError(errno));
  return adopt(loop, std::move(fd), false);
}

net::Result<std::shared_ptr<DeadlineSocket>> dialTarget(runtime::EventLoop& loop,
                                                        const udp::endpoint& target,
                                                        const PortResting& resting) {
  auto fail = [&](std::string_view syscall, std::error_code cause) {
    return net::Failure::socket("dial", "udp", std::nullopt, named(target), syscall, cause);
  };
  std::string_view syscall;
  sys::UniqueFd fd = openDatagramSocket(target, syscall);
  if (!fd.valid()) return fail(syscall, systemError(errno));
  // A try whose port rests gives it back and connects again, and the system
  // picks another port at random among the free ones of its range, as for
  // any socket; this process does not search the range with binds of its
  // own, which would have to read the range and race other processes for
  // it. Every try is on the same socket: ports rest where sockets are
  // reclaimed for want of descriptors, so a try must not need one more.
  for (int tries = 1;; ++tries) {
    // The system picks the local address and port as it connects.
    if (::connect(fd.get(), target.data(), static_cast<socklen_t>(target.size())) != 0)
      return fail("connect", systemError(errno));
    udp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd.get(), local.data(), &length) != 0)
      return fail("getsockname", systemError(errno));
    local.resize(length);
    if (!resting || !resting(local)) return adoptConnected(loop, std::move(fd), local, target);
    if (tries == kMostPortTries)
      return fail("connect", std::make_error_code(std::errc::address_in_use));
    // Unconnected, a socket that was not bound by hand gives its port back.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (::connect(fd.get(), &none, sizeof none) != 0) return fail("connect", systemError(errno));
  }
}

}  // namespace vantrel::udp

#include "tcp/listen.h"

#include "net/dual_stack.h"
#include "net/resolve.h"
#include "sys/inherited_sockets.h"
#include "sys/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace vantrel::tcp {

namespace {

using asio::ip::tcp;

int readBacklog() {
  std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return 128;
  long value = 0;
  const int matched = std::fscanf(f, "%ld", &value);
  std::fclose(f);
  if (matched != 1 || value <= 0) return 128;
  // Clamped to what an int holds: 3000000000 becomes 2147483647.
  return value > 0x7fffffff ? 0x7fffffff : static_cast<int>(value);
}

asio::ip::address pickListenAddress(const std::vector<asio::ip::address>& addresses) {
  for (const auto& a : addresses)
    if (a.is_v4()) return a;
  return addresses.front();
}

// Leaves bindTo as the address of the socket it found.
sys::UniqueFd takeInherited(tcp::endpoint& bindTo, const tcp::endpoint& written) {
  for (const tcp::endpoint& address : {bindTo, written}) {
    sys::UniqueFd fd = sys::takeInheritedSocket(SOCK_STREAM, address.data(),
                                                static_cast<socklen_t>(address.size()));
    if (fd.valid()) {
      bindTo = address;
      return fd;
    }
  }
  return sys::UniqueFd();
}

}  // namespace

int listenBacklog() {
  // Read once, on the first call; a later change of the system's limit is not picked up.
  static const int backlog = readBacklog();
  return backlog;
}

asio::awaitable<net::Result<sys::UniqueFd>> listenTcp(runtime::EventLoop& loop,
                                                      const net::HostPort& listenAddr) {
  auto resolved = co_await net::resolveHost(loop.resolver(), listenAddr);
  if (!resolved) co_return resolved.failure();

  const asio::ip::address chosen = pickListenAddress(resolved.value());
  const auto port = listenAddr.port;
  const net::SocketAddress named{chosen, port};
  auto fail = [&](std::string_view syscall, int error) {
    return net::Failure::socket("listen", "tcp", named, std::nullopt, syscall,
                                std::error_code(error, std::system_category()));
  };

  tcp::endpoint bindTo(chosen, port);
  if (chosen.is_unspecified() && net::unspecifiedUsesDualStack())
    bindTo = tcp::endpoint(asio::ip::address_v6::any(), port);

  // A listening socket the service manager handed in, bound where this
  // process would bind or where the address says, serves instead.
  sys::UniqueFd fd = takeInherited(bindTo, tcp::endpoint(chosen, port));
  const int family = bindTo.address().is_v6() ? AF_INET6 : AF_INET;
  if (!fd.valid()) {
    fd.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) co_return fail("socket", errno);
    const int on = 1, off = 0;
    if (family == AF_INET6 &&
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      co_return fail("setsockopt", errno);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      co_return fail("setsockopt", errno);
    if (::bind(fd.get(), bindTo.data(), static_cast<socklen_t>(bindTo.size())) != 0)
      co_return fail("bind", errno);
  }
  // Again on a handed-in socket: its backlog becomes ours.
  if (::listen(fd.get(), listenBacklog()) != 0) co_return fail("listen", errno);
  co_return std::move(fd);
}

}  // namespace vantrel::tcp

#pragma once
// Turning the configured address texts into sockets: resolution with its
// preference of families, the bound socket of a forwarder and the connected
// socket of a client.

#include "net/failure.h"
#include "net/host_port.h"
#include "net/resolver_pool.h"
#include "runtime/event_loop.h"
#include "udp/deadline_socket.h"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::udp {

// Of a host's addresses: the first IPv4 one, or, when the address text was
// written with brackets, the first that is not IPv4; failing that the first.
asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses, bool bracketed);

// A configured address resolved to one UDP address. A failed lookup carries
// the resolver's text.
asio::awaitable<net::Result<asio::ip::udp::endpoint>> resolveUdp(net::ResolverPool& resolver,
                                                                 const net::HostPort& address);

// Where a forwarder's socket is bound for a resolved local address: an
// unspecified host becomes [::] on a dual-stack system, everything else
// stays as it is.
asio::ip::udp::endpoint bindEndpoint(const asio::ip::udp::endpoint& local, bool dualStack);

// The forwarder's socket: bound, no address reuse, broadcast permitted,
// IPv6-only off on an IPv6 socket. A failure reads "listen udp ADDR: ...".
net::Result<std::shared_ptr<DeadlineSocket>> bindListener(runtime::EventLoop& loop,
                                                          const asio::ip::udp::endpoint& local);

// Whether a new client socket must not keep the local address the system
// gave it: a reply meant for another client's closed socket may still come
// there.
using PortResting = std::function<bool(const asio::ip::udp::endpoint& local)>;

// The connects dialTarget makes for one client before it gives up on a
// port that does not rest, each on the same socket and a few microseconds:
// with half the range resting, one new client in 65,536 is refused.
inline constexpr int kMostPortTries = 16;

// A client's socket toward the target: connected without a bind of its own,
// of the target's family (IPv6-only off for IPv6), broadcast permitted, from
// a local address that does not rest. A failure reads "dial udp TARGET:
// ...", with "address already in use" when every try found a resting port.
net::Result<std::shared_ptr<DeadlineSocket>> dialTarget(runtime::EventLoop& loop,
                                                        const asio::ip::udp::endpoint& target,
                                                        const PortResting& resting = {});

}  // namespace vantrel::udp

#pragma once
// Opening a forwarder's listening socket from its configured address.

#include "net/failure.h"
#include "net/host_port.h"
#include "runtime/event_loop.h"
#include "sys/unique_fd.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vantrel::tcp {

// Resolves the host (a name: its first IPv4 address, else its first), and
// listens there: an unspecified host on one dual-stack IPv6 socket where
// the system maps IPv4, address reuse on, port reuse off, the system's
// maximum backlog. The caller runs on loop, whose lookup threads resolve a
// name. The socket is non-blocking and in no epoll set yet.
asio::awaitable<net::Result<sys::UniqueFd>> listenTcp(runtime::EventLoop& loop,
                                                      const net::HostPort& listenAddr);

// The first number in /proc/sys/net/core/somaxconn; 128 when there is none.
int listenBacklog();

}  // namespace vantrel::tcp

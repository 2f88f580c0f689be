#pragma once
// Opening a forwarder's listening socket from its address text.

#include "net/failure.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

namespace vantrel::tcp {

// Resolves the text (a name: its first IPv4 address, else its first), and
// listens there: an unspecified host on one dual-stack IPv6 socket where
// the system maps IPv4, address reuse on, port reuse off, the system's
// maximum backlog. The listener belongs to the calling coroutine's loop.
asio::awaitable<net::Result<asio::ip::tcp::acceptor>> listenTcp(const std::string& listenAddr);

// The first number in /proc/sys/net/core/somaxconn; 128 when there is none.
int listenBacklog();

}  // namespace vantrel::tcp

#pragma once
// One relay: a connection accepted by a forwarder, joined to a new
// connection to the forwarder's target.

#include "tcp/stream_copy.h"

#include <asio/awaitable.hpp>

#include <string>

namespace vantrel::tcp {

// Owns clientConn from its first step and closes both connections on every
// way out, the target's first.
asio::awaitable<void> HandleTcpConnection(Connection clientConn, std::string targetAddr);

}  // namespace vantrel::tcp

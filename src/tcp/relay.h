#pragma once
// One relay: a connection accepted by a forwarder, joined to a new
// connection to the forwarder's target.

#include "net/host_port.h"
#include "runtime/event_loop.h"
#include "tcp/connection.h"
#include "tcp/relay_counts.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace vantrel::tcp {

// Owns clientConn from its first step. Connects to the target, then hands
// both connections to the two copy tasks; the last of them to end prints
// the end line and closes the target's connection, then the client's. Runs
// on loop, the loop of clientConn's socket, as do its copy tasks; placed
// counts it there until it ends.
asio::awaitable<void> HandleTcpConnection(runtime::EventLoop& loop, PlacedRelay placed,
                                          Connection clientConn,
                                          std::shared_ptr<const net::HostPort> targetAddr);

}  // namespace vantrel::tcp

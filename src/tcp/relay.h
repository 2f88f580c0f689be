#pragma once
// One relay: a connection accepted by a forwarder, joined to a new
// connection to the forwarder's target.

#include "tcp/connection.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vantrel::tcp {

// Owns clientConn from its first step. Connects to the target, then hands
// both connections to the two copy tasks; the last of them to end prints
// the end line and closes the target's connection, then the client's.
asio::awaitable<void> HandleTcpConnection(Connection clientConn,
                                          std::shared_ptr<const std::string> targetAddr);

}  // namespace vantrel::tcp

#pragma once
// The UDP forwarder: one bound socket, four receive workers, and a socket
// of its own toward the target for every client.

#include "runtime/shutdown_context.h"

#include <asio/awaitable.hpp>

#include <string>

namespace vantrel::udp {

// Runs one forwarder until ctx is cancelled. The caller has raised udp_wg;
// the forwarder lowers it on every way out.
asio::awaitable<void> StartUdpProxy(runtime::ShutdownToken ctx, std::string listenAddr,
                                    std::string targetAddr);

}  // namespace vantrel::udp

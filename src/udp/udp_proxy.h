#pragma once
// The UDP forwarder: one bound socket, four receive workers, and a socket
// of its own toward the target for every client.

#include "net/host_port.h"
#include "runtime/event_loop.h"
#include "runtime/event_loops.h"
#include "supervision/shutdown_context.h"

#include <asio/awaitable.hpp>

namespace vantrel::udp {

// Runs one forwarder on loop until ctx is cancelled; its clients' exchanges
// run on loop and a few loops after it of loops. The caller has raised
// udp_wg; the forwarder lowers it on every way out.
asio::awaitable<void> StartUdpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    supervision::ShutdownToken ctx, net::HostPort listenAddr,
                                    net::HostPort targetAddr);

}  // namespace vantrel::udp

#pragma once
// The TCP forwarder: one listener and accept loop per entry, one relay per
// accepted connection.

#include "net/host_port.h"
#include "runtime/event_loop.h"
#include "runtime/event_loops.h"
#include "tcp/relay_counts.h"

#include <asio/awaitable.hpp>

namespace vantrel::tcp {

// Runs one forwarder on loop until its listener is closed, handing each
// accepted connection to one of loops; relays counts what each of loops
// runs, for every forwarder of the process. The caller has raised tcp_wg;
// the forwarder lowers it as its very last step.
asio::awaitable<void> StartTcpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    RelayCounts& relays, net::HostPort listenAddr,
                                    net::HostPort targetAddr);

}  // namespace vantrel::tcp

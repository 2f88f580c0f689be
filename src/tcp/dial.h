#pragma once
// Connecting to a target address: a host name looked up anew on every
// call, a literal used as the configuration parsed it.

#include "net/failure.h"
#include "net/host_port.h"
#include "runtime/event_loop.h"
#include "tcp/connection.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <vector>

namespace vantrel::tcp {

inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// The addresses are split by the family of the first: those are tried one
// after another, and the others, if any, in a second series that starts
// kFallbackDelay after the first began, or at once when every address of the
// first family has failed before then. The first connection made wins and
// the other attempts are abandoned. With every attempt failed, the failure
// of the first address tried is the result. No time-out of our own. The
// socket belongs to loop, on which the caller runs.
asio::awaitable<net::Result<TcpSocket>> dialTcp(runtime::EventLoop& loop,
                                                const net::HostPort& targetAddr);

// The same, for addresses already resolved (for tests of the race itself).
asio::awaitable<net::Result<TcpSocket>> dialAddresses(
    runtime::EventLoop& loop, std::vector<asio::ip::tcp::endpoint> endpoints,
    std::chrono::steady_clock::duration fallbackDelay = kFallbackDelay);

}  // namespace vantrel::tcp

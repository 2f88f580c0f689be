#pragma once
// Connecting to a target address text, resolved anew on every call.

#include "net/failure.h"
#include "tcp/connection.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace vantrel::tcp {

inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// The addresses are split by the family of the first: those are tried one
// after another, and the others, if any, in a second series that starts
// kFallbackDelay after the first began. The first connection made wins and
// the other attempts are abandoned. With every attempt failed, the failure
// of the first address tried is the result. No time-out of our own.
asio::awaitable<net::Result<TcpSocket>> dialTcp(const std::string& targetAddr, LoopExecutor loop);

// The same, for addresses already resolved (for tests of the race itself).
// The socket belongs to loop, on which the caller runs.
asio::awaitable<net::Result<TcpSocket>> dialAddresses(
    std::vector<asio::ip::tcp::endpoint> endpoints, LoopExecutor loop,
    std::chrono::steady_clock::duration fallbackDelay = kFallbackDelay);

}  // namespace vantrel::tcp

#pragma once
// Connecting to a target address text, resolved anew on every call.

#include "net/failure.h"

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
asio::awaitable<net::Result<asio::ip::tcp::socket>> dialTcp(const std::string& targetAddr);

// The same, for addresses already resolved (for tests of the race itself).
asio::awaitable<net::Result<asio::ip::tcp::socket>> dialAddresses(
    std::vector<asio::ip::tcp::endpoint> endpoints,
    std::chrono::steady_clock::duration fallbackDelay = kFallbackDelay);

}  // namespace vantrel::tcp

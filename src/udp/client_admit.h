#pragma once
// Admitting a datagram's client to its table: its entry, or a socket opened
// for it under the bound, with at most one socket reclaimed for it.

#include "net/failure.h"
#include "udp/client_table.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vantrel::udp {

// The most sockets reclaimed for one new client. Each reclaim after the
// first is made only when another new socket took the descriptor that the
// one before freed, so the sockets reclaimed still match the sockets opened
// one for one; at the bound the client is refused.
inline constexpr size_t kMostReclaims = 4;

// The client's entry, opened now if it has none. At the bound, or when the
// open fails for lack of descriptors, the least recently used idle socket
// of any table is closed on its loop, and only once it is closed is the
// open tried again, with its place: one new client reclaims one socket,
// unless another worker's new socket took the descriptor freed for it
// meanwhile (kMostReclaims). The failure is the refusal or the failed open,
// for the caller's line; nothing is stored then.
asio::awaitable<net::Result<ClientUse>> admitClient(std::shared_ptr<ClientTable> table,
                                                    asio::ip::udp::endpoint clientAddr,
                                                    ClientTable::Clock::time_point now);

// On a receive thread: the entry of a datagram's client, admitted now if
// new (see the definition for how the bound is met); nullopt when the
// datagram came from one of the process's own client sockets and is
// dropped, with its line. own is the forwarder's loop.
std::optional<net::Result<ClientUse>> admitFromReceiver(const std::shared_ptr<ClientTable>& table,
                                                        runtime::EventLoop& own,
                                                        const asio::ip::udp::endpoint& clientAddr,
                                                        ClientTable::Clock::time_point now);

// Closes a reclaimed socket on its loop and waits until it is closed, its
// port resting from then; its place is the caller's to keep or drop.
asio::awaitable<void> closeAndWait(ReclaimedSocket reclaimed);

}  // namespace vantrel::udp

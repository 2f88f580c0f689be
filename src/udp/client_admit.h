#pragma once
// Admitting a datagram's client to its table, on a receive thread: its
// entry, or a socket opened for it under the bound, with as few sockets
// reclaimed for it as the other workers' opens leave possible.

#include "net/failure.h"
#include "udp/client_table.h"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vantrel::udp {

// The most sockets reclaimed for one new client. Each reclaim after the
// first is made only when another new socket was opened, by any worker,
// while the one before was closing, and so may have taken the descriptor it
// freed: the sockets reclaimed still match the sockets opened one for one.
// Past it the client is refused, as if its open had failed, and its next
// datagram tries again; it keeps one worker's wait for loops to a few turns.
inline constexpr size_t kMostReclaims = 4;

// On a thread that runs no loop: the client's entry, opened now if it has
// none. At the bound, or when the open fails for lack of descriptors, the
// least recently used idle socket of any table is closed on its own loop,
// and once it is closed the open is tried again with its place. The caller
// waits for that loop's turn and holds no lock meanwhile, so the other
// workers go on admitting and serving their clients. The failure is the
// refusal or the failed open, for the caller's line; nothing is stored then.
net::Result<ClientUse> admitClient(const std::shared_ptr<ClientTable>& table,
                                   const asio::ip::udp::endpoint& clientAddr,
                                   ClientTable::Clock::time_point now);

// On a receive thread: the entry of a datagram's client, admitted now if
// new (admitClient); nullopt when the datagram came from one of the
// process's own client sockets and is dropped, with its line.
std::optional<net::Result<ClientUse>> admitFromReceiver(const std::shared_ptr<ClientTable>& table,
                                                        const asio::ip::udp::endpoint& clientAddr,
                                                        ClientTable::Clock::time_point now);

}  // namespace vantrel::udp

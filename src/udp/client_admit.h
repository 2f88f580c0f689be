#pragma once
// Admitting a datagram's client to its table, on a receive thread: its
// entry, or a socket opened for it under the bound, with at most one socket
// reclaimed for it.

#include "net/failure.h"
#include "udp/client_table.h"

#include <asio/ip/udp.hpp>

#include <memory>
#include <optional>

namespace vantrel::udp {

// On a thread that runs no loop: the client's entry, opened now if it has
// none. At the bound, or when the open fails for lack of descriptors, the
// least recently used idle socket of any table is taken, and its home loop
// closes it and opens the client's socket in its place in one step
// (ClientTable::use), while the caller waits holding no lock: the other
// workers go on admitting and serving their clients meanwhile. The failure
// is the refusal or the failed open, for the caller's line; nothing is
// stored then.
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

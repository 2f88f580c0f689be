#pragma once
// One datagram of a client to the target and at most one back, split where
// the threads meet: the receiver that took the datagram sends it on the
// client's socket itself, and the client's home loop reads the replies
// there and sends each from the bound socket to the oldest exchange still
// waiting. So a request crosses no thread, and what wakes the home loop is
// the reply.

#include "udp/client_table.h"
#include "udp/datagram_receiver.h"
#include "udp/deadline_socket.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <span>

namespace vantrel::udp {

// Each step of an exchange may take this long.
inline constexpr std::chrono::seconds kExchangeDeadline{2};

// On a receiver's thread: sends data to the target on the client's socket,
// and the exchange then waits for its reply on the home loop. A send that
// finds no room is handed to the home loop, which waits for room under the
// write deadline; at the bounds of ReplyWaits the datagram is not sent.
// Every outcome is a console line or nothing.
void handleUdpTraffic(ClientUse client, std::span<const std::byte> data,
                      const asio::ip::udp::endpoint& clientAddr);

// On the client's home loop, for as long as its socket is open: each reply
// goes from listener (the forwarder's bound socket) to clientAddr for the
// oldest waiting exchange; a reply that no exchange
// waits for stays queued on the socket for the client's next one. When the
// read deadline passes every waiting exchange fails with its line; when the
// socket closes, too.
asio::awaitable<void> relayReplies(std::shared_ptr<ClientEntry> entry,
                                   std::shared_ptr<DeadlineSocket> targetConn,
                                   std::shared_ptr<DeadlineSocket> listener,
                                   asio::ip::udp::endpoint clientAddr);

}  // namespace vantrel::udp

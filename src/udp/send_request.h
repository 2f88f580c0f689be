#pragma once
// A client's datagram to the target, sent by the receive thread that took
// it from the bound socket, on the client's own socket: a request crosses
// no thread. Its reply is the home loop's (udp/relay_replies.h).

#include "udp/client_table.h"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <span>

namespace vantrel::udp {

// On a receive thread: sends data to the target on the client's socket,
// and the exchange then waits for its reply on the home loop. A send that
// finds no room is handed to the home loop, which waits for room under the
// write deadline; at the bounds of ReplyWaits the datagram is not sent.
// Every outcome is a console line or nothing.
void handleUdpTraffic(ClientUse client, std::span<const std::byte> data,
                      const asio::ip::udp::endpoint& clientAddr);

}  // namespace vantrel::udp

#pragma once
// A client's replies, read by its home loop on the client's socket and
// sent from the forwarder's bound socket, each to the oldest exchange still
// waiting: what wakes the home loop is the reply.

#include "udp/client_table.h"
#include "udp/deadline_socket.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <memory>

namespace vantrel::udp {

// On the client's home loop, for as long as its socket is open: each reply
// goes from listener (the forwarder's bound socket) to clientAddr for the
// oldest waiting exchange; a reply that no exchange waits for stays queued
// on the socket for the client's next one. When the read deadline passes
// every waiting exchange fails with its line; when the socket closes, too.
asio::awaitable<void> relayReplies(std::shared_ptr<ClientEntry> entry,
                                   std::shared_ptr<DeadlineSocket> targetConn,
                                   std::shared_ptr<DeadlineSocket> listener,
                                   asio::ip::udp::endpoint clientAddr);

}  // namespace vantrel::udp

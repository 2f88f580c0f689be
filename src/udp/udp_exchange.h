#pragma once
// One datagram of a client to the target and at most one back.

#include "udp/buffer_pool.h"
#include "udp/deadline_socket.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>

namespace vantrel::udp {

// Each step of an exchange may take this long.
inline constexpr std::chrono::seconds kExchangeDeadline{2};

// Whether the exchange may wait for its reply: not at the bounds on waiting
// exchanges (ReplyWaits).
enum class ReplyTurn { awaited, notAwaited };

// Sends data to the target on targetConn, waits for one datagram there and
// sends it to clientAddr from listener, so that the reply leaves from the
// port the client sent to. Every outcome is a console line or nothing; the
// caller learns nothing. Neither socket is closed here. data's buffer goes
// back to its pool once the datagram is sent; the reply is read into a
// buffer taken only when it has come.
//
// An exchange whose reply is not awaited holds nothing for longer than one
// system call: it sends the datagram if the socket has room for it now,
// and ends with the read-failure line that says it did not wait (or with
// the send-failure line). One line at most either way.
asio::awaitable<void> handleUdpTraffic(std::shared_ptr<DeadlineSocket> listener,
                                       std::shared_ptr<DeadlineSocket> targetConn,
                                       asio::ip::udp::endpoint clientAddr, PooledBuffer data,
                                       ReplyTurn turn = ReplyTurn::awaited);

}  // namespace vantrel::udp

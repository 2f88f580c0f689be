#pragma once
// What the two sides of a UDP exchange share: the deadline of each step,
// and how a client socket names itself in a failure.

#include "net/failure.h"
#include "udp/deadline_socket.h"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

namespace vantrel::udp {

// Each step of an exchange may take this long.
inline constexpr std::chrono::seconds kExchangeDeadline{2};

inline std::optional<net::SocketAddress> named(
    const std::optional<asio::ip::udp::endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return net::SocketAddress{endpoint->address(), endpoint->port()};
}

// A failure of an operation on a client's socket, toward its target.
inline net::Failure targetFailure(const DeadlineSocket& targetConn, std::string_view op,
                                  std::string_view syscall, std::error_code cause) {
  return net::Failure::socket(op, "udp", named(targetConn.localAddress()),
                              named(targetConn.remoteAddress()), syscall, cause);
}

}  // namespace vantrel::udp

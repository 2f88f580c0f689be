#pragma once
// A relayed TCP connection, and the addresses a socket has now.

#include "runtime/socket.h"

#include <asio/ip/tcp.hpp>

namespace vantrel::tcp {

// A TCP socket of one loop; every relay lives on one loop.
using TcpSocket = runtime::Socket;

// A connection together with its peer's address as it was when the
// connection was made; the system forgets the peer once it resets.
struct Connection {
  TcpSocket socket;
  asio::ip::tcp::endpoint peer;
};

// The addresses of a socket as the system has them now; an empty endpoint
// when it cannot tell.
asio::ip::tcp::endpoint localEndpoint(int fd);
asio::ip::tcp::endpoint remoteEndpoint(int fd);

}  // namespace vantrel::tcp

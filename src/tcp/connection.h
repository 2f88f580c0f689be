#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vantrel::tcp {

// Sockets bound to one event loop's own executor: smaller than with the
// type-erased executor, and every relay lives on one loop anyway.
using LoopExecutor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;

// A connection together with its peer's address as it was when the
// connection was made; the system forgets the peer once it resets.
struct Connection {
  TcpSocket socket;
  asio::ip::tcp::endpoint peer;
};

}  // namespace vantrel::tcp

#pragma once
// The TCP forwarder: one listener and accept loop per entry, one relay per
// accepted connection.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

namespace vantrel::tcp {

// Runs one forwarder until its listener is closed. The caller has raised
// tcp_wg; the forwarder lowers it as its very last step.
asio::awaitable<void> StartTcpProxy(std::string listenAddr, std::string targetAddr);

}  // namespace vantrel::tcp

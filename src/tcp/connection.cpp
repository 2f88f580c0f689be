/*
 * Asks the kernel for a socket's own or peer address; a negative fd or a failed call gives a
 * default endpoint.
 */
#include "tcp/connection.h"

#include <sys/socket.h>

namespace vantrel::tcp {

asio::ip::tcp::endpoint localEndpoint(int fd) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (fd < 0 || ::getsockname(fd, endpoint.data(), &length) != 0) return {};
  // The call had room for either family; this cuts the endpoint to the length actually written.
  endpoint.resize(length);
  return endpoint;
}

asio::ip::tcp::endpoint remoteEndpoint(int fd) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (fd < 0 || ::getpeername(fd, endpoint.data(), &length) != 0) return {};
  endpoint.resize(length);
  return endpoint;
}

}  // namespace vantrel::tcp

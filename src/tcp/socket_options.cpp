#include "tcp/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vantrel::tcp {

namespace {

void setInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

asio::ip::tcp::endpoint localEndpoint(int fd) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (fd < 0 || ::getsockname(fd, endpoint.data(), &length) != 0) return {};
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

void applyConnectionDefaults(int fd) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

void setKeepAlive(TcpSocket& conn) {
  const int fd = conn.fd();
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
}

void closeWrite(TcpSocket& conn) {
  if (conn.isOpen()) ::shutdown(conn.fd(), SHUT_WR);
}

}  // namespace vantrel::tcp

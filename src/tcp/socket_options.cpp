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

// The backends: TCP and UDP echo, one socket per thread on one port
// (SO_REUSEPORT), so the kernel spreads connections and clients over them.

#include "backend.h"
#include "modes.h"
#include "net.h"

#include <fmt/format.h>
#include <sys/epoll.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr size_t kEchoBuffer = 64 * 1024;

// One client connection, owned by the epoll registration that carries its pointer and freed by
// drop(). While `pending` holds bytes the socket is watched for EPOLLOUT only, otherwise for
// EPOLLIN only.
struct EchoConn {
  Fd fd;
  std::string pending;  // bytes the peer has not taken yet
};

// Serves one listener and the connections accepted from it on a single thread, so no lock is
// needed. Epoll is level-triggered here: one recv per event is enough, since unread data is
// reported again.
void tcpEchoThread(int listener) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  // The null pointer marks the listener; connections carry their EchoConn.
  epoll_event listenEvent{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &listenEvent);
  auto buffer = std::make_unique<char[]>(kEchoBuffer);
  epoll_event events[256];
  // Deleting at once is possible because a descriptor appears at most once in a batch of events,
  // so no later entry points to this connection.
  auto drop = [&](EchoConn* conn) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
    delete conn;
  };
  for (;;) {
    const int ready = ::epoll_wait(epoll.get(), events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      auto* conn = static_cast<EchoConn*>(events[i].data.ptr);
      if (conn == nullptr) {
        // Accepts until the queue is empty. This relies on runBackend() having made the listener
        // non-blocking; otherwise the last accept4 would stall all connections of this thread.
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          setNoDelay(fd);
          auto* fresh = new EchoConn{Fd(fd), {}};
          epoll_event event{EPOLLIN, {.ptr = fresh}};
          ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
        }
        continue;
      }
      // Nothing is read while old bytes wait, which keeps the echo in order, limits `pending` to
      // one buffer, and lets TCP slow down a peer that does not read.
      if (!conn->pending.empty()) {
        const ssize_t n = ::send(conn->fd.get(), conn->pending.data(), conn->pending.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) {
          drop(conn);
          continue;
        }
        if (n > 0) conn->pending.erase(0, static_cast<size_t>(n));
        if (conn->pending.empty()) {
          epoll_event event{EPOLLIN, {.ptr = conn}};
          ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, conn->fd.get(), &event);
        }
        continue;
      }
      const ssize_t n = ::recv(conn->fd.get(), buffer.get(), kEchoBuffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(conn);
        continue;
      }
      if (n < 0) continue;
      const ssize_t m =
          ::send(conn->fd.get(), buffer.get(), static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m < 0 && errno != EAGAIN) {
        drop(conn);
        continue;
      }
      const size_t sent = m < 0 ? 0 : static_cast<size_t>(m);
      // If 65536 bytes came in and send took 40000, the other 25536 are kept and the socket waits
      // for room. EAGAIN counts as 0 sent, so the whole piece is kept.
      if (sent < static_cast<size_t>(n)) {
        conn->pending.assign(buffer.get() + sent, static_cast<size_t>(n) - sent);
        epoll_event event{EPOLLOUT, {.ptr = conn}};
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, conn->fd.get(), &event);
      }
    }
  }
}

// The socket is left blocking, so recvfrom is where the thread sleeps. The buffer is larger than
// the biggest UDP payload, so no datagram is cut short.
void udpEchoThread(int socket) {
  auto buffer = std::make_unique<char[]>(kEchoBuffer);
  for (;;) {
    sockaddr_storage from{};
    // recvfrom overwrites the length with the sender's address size, so it is set anew for each
    // datagram.
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(socket, buffer.get(), kEchoBuffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    ::sendto(socket, buffer.get(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             fromLen);
  }
}

int runEcho(const Options& options, int type) {
  // The kernel caps the backlog at its own limit, and for UDP it goes unused.
  return runBackend(options, type, 65535, [type](int fd) {
    std::thread(type == SOCK_STREAM ? tcpEchoThread : udpEchoThread, fd).detach();
  });
}

}  // namespace

int runTcpEcho(const Options& options) {
  return runEcho(options, SOCK_STREAM);
}
int runUdpEcho(const Options& options) {
  return runEcho(options, SOCK_DGRAM);
}

}  // namespace bench

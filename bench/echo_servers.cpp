// The backends: TCP and UDP echo, one socket per thread on one port
// (SO_REUSEPORT), so the kernel spreads connections and clients over them.
// And the mixed backend, for bulk and request/response through one
// listener of a forwarder: an echo that hands each connection that opens
// with a bulk frame to sink threads of its own, so that replies never wait
// behind the checking of bulk bytes.

#include "backend.h"
#include "bulk_frames.h"
#include "cpus.h"
#include "modes.h"
#include "net.h"
#include "payload.h"
#include "report.h"
#include "sink_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr size_t kEchoBuffer = 64 * 1024;

struct EchoConn {
  Fd fd;
  std::string pending;  // bytes the peer has not taken yet
  bool sorted = true;   // false until its first bytes told the mixed backend its kind
};

// Where the mixed backend sends the connections of bulk senders: the write
// ends of the sink threads' pipes, taken in turn. Empty for the plain echo.
struct BulkHandOff {
  std::vector<int> pipes;
  std::atomic<size_t> next{0};
};

// Whether the first bytes are those of a bulk stream: a frame header of
// sequence 0 and a full payload. A request's sequence number leads too,
// but its stream id where the length is would have to be kFramePayload.
enum class Kind { unknown, bulk, exchange };
Kind kindOf(int fd) {
  uint8_t head[sizeof(FrameHeader)];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(kMinPayload)) return n == 0 ? Kind::exchange : Kind::unknown;
  uint64_t seq;
  uint32_t length;
  std::memcpy(&seq, head, sizeof seq);
  std::memcpy(&length, head + offsetof(FrameHeader, length), sizeof length);
  return seq == 0 && length == kFramePayload ? Kind::bulk : Kind::exchange;
}

void tcpEchoThread(int listener, BulkHandOff* handOff) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event listenEvent{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &listenEvent);
  auto buffer = std::make_unique<char[]>(kEchoBuffer);
  epoll_event events[256];
  auto drop = [&](EchoConn* conn) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
    delete conn;
  };
  for (;;) {
    const int ready = ::epoll_wait(epoll.get(), events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      auto* conn = static_cast<EchoConn*>(events[i].data.ptr);
      if (conn == nullptr) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          setNoDelay(fd);
          auto* fresh = new EchoConn{Fd(fd), {}, handOff == nullptr};
          epoll_event event{EPOLLIN, {.ptr = fresh}};
          ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
        }
        continue;
      }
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
      if (!conn->sorted) {
        const Kind kind = kindOf(conn->fd.get());
        if (kind == Kind::unknown) continue;  // level-triggered: asked again when more came
        conn->sorted = true;
        if (kind == Kind::bulk) {
          ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
          // The sink thread owns it from here: a descriptor number in its pipe.
          const int fd = ::dup(conn->fd.get());
          delete conn;
          const size_t to = handOff->next.fetch_add(1) % handOff->pipes.size();
          if (fd >= 0 && ::write(handOff->pipes[to], &fd, sizeof fd) != sizeof fd) ::close(fd);
          continue;
        }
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
  return runBackend(options, type, 65535, [type](int fd) {
    if (type == SOCK_STREAM)
      std::thread(tcpEchoThread, fd, nullptr).detach();
    else
      std::thread(udpEchoThread, fd).detach();
  });
}

// The sink's part of the mixed backend: takes connections from its pipe,
// checks every frame and answers the end of each stream with a receipt,
// as the tcp-sink backend does. A stream that goes wrong is closed, so its
// sender sees no receipt.
void mixedSinkThread(int pipe, std::vector<int> cpus, Faults& faults) {
  pinThisThread(cpus);
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event pipeEvent{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pipe, &pipeEvent);
  auto buffer = std::make_unique<uint8_t[]>(kSinkBuffer);
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(epoll.get(), events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      auto* conn = static_cast<SinkConn*>(events[i].data.ptr);
      if (conn == nullptr) {
        int fd;
        if (::read(pipe, &fd, sizeof fd) != sizeof fd) continue;
        auto* fresh = new SinkConn{Fd(fd), {}};
        epoll_event event{EPOLLIN, {.ptr = fresh}};
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
        continue;
      }
      if (!drainFrames(*conn, buffer.get(), faults)) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
        delete conn;
      }
    }
  }
}

}  // namespace

int runTcpMixed(const Options& options) {
  const auto echoCpus = parseCpuList(options.text("echo-cpus", ""));
  const auto sinkCpus = parseCpuList(options.text("sink-cpus", ""));
  if (!echoCpus || !sinkCpus) {
    fmt::print(stderr, "vantrel-bench: --echo-cpus and --sink-cpus want CPU lists (0-3,8)\n");
    return 2;
  }
  // Live until the process ends, as the threads do: they are never joined.
  static Faults faults;
  static BulkHandOff handOff;
  const long threads = std::max(1L, options.number("threads", 4));
  for (long i = 0; i < threads; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      complain("pipe", errno);
      return 1;
    }
    handOff.pipes.push_back(ends[1]);
    std::thread(mixedSinkThread, ends[0], *sinkCpus, std::ref(faults)).detach();
  }
  return runBackend(options, SOCK_STREAM, 65535, [cpus = *echoCpus](int fd) {
    std::thread([fd, cpus] {
      pinThisThread(cpus);
      tcpEchoThread(fd, &handOff);
    }).detach();
  });
}

int runTcpEcho(const Options& options) {
  return runEcho(options, SOCK_STREAM);
}
int runUdpEcho(const Options& options) {
  return runEcho(options, SOCK_DGRAM);
}

}  // namespace bench

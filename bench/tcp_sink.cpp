// The bulk backend: takes streams of frames (bulk_frames.h), checks every
// byte and answers the end of each stream with what it checked. A stream
// that goes wrong is closed at once, so its sender sees no receipt.

#include "backend.h"
#include "bulk_frames.h"
#include "modes.h"
#include "net.h"
#include "report.h"
#include "sink_conn.h"

#include <fmt/format.h>
#include <sys/epoll.h>

#include <memory>
#include <thread>
#include <vector>

namespace bench {

namespace {

void sinkThread(int listener, Faults& faults) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event listenEvent{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &listenEvent);
  auto buffer = std::make_unique<uint8_t[]>(kSinkBuffer);
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(epoll.get(), events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      auto* conn = static_cast<SinkConn*>(events[i].data.ptr);
      if (conn == nullptr) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto* fresh = new SinkConn{Fd(fd), {}};
          epoll_event event{EPOLLIN, {.ptr = fresh}};
          ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
        }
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

int runTcpSink(const Options& options) {
  // Lives until the process ends, as the threads do: they are never joined.
  static Faults faults;
  return runBackend(options, SOCK_STREAM, 4096,
                    [](int fd) { std::thread(sinkThread, fd, std::ref(faults)).detach(); });
}

}  // namespace bench

/*
 * Binds a group of sockets to one address and runs a server on them until a signal or the time
 * limit. runBackend() blocks the stop signals, binds every socket, makes the TCP ones listen, and
 * only then passes each to serve(). After that the main thread just waits.
 */
#include "backend.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {

namespace {

Fd bindReusePort(const Endpoint& at, int type) {
  Fd fd(::socket(at.family(), type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // Both options must be set before bind(), and SO_REUSEPORT on each socket of the group, or the
  // later binds fail with EADDRINUSE.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(fd.get(), at.sa(), at.len) != 0) fd.reset();
  return fd;
}

}  // namespace

std::vector<Fd> bindAll(Endpoint at, int type, long count) {
  std::vector<Fd> sockets;
  for (long i = 0; i < count; ++i) {
    Fd fd = bindReusePort(at, type);
    if (!fd.valid()) {
      complain("bind " + renderEndpoint(at), errno);
      return {};
    }
    // With port 0 the kernel picks a port at the first bind, say 40001; reading it back makes the
    // other sockets bind 40001 too.
    if (i == 0) at = localEndpoint(fd.get());
    sockets.push_back(std::move(fd));
  }
  return sockets;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::wait(long maxSeconds) {
  timespec limit{static_cast<time_t>(maxSeconds), 0};
  while (::sigtimedwait(&set_, nullptr, &limit) < 0 && errno == EINTR) {
  }
}

int runBackend(const Options& options, int type, int backlog,
               const std::function<void(int fd)>& serve) {
  const auto at = parseEndpoint(options.text("listen", "127.0.0.1:0"));
  if (!at) {
    fmt::print(stderr, "vantrel-bench: --listen wants host:port\n");
    return 2;
  }
  const long threads = std::max(1L, options.number("threads", 4));
  // Must come before serve() starts threads, because a thread inherits the signal mask of its
  // creator.
  StopSignals stop;
  std::vector<Fd> sockets = bindAll(*at, type, threads);
  if (sockets.empty()) return 1;
  for (auto& fd : sockets) {
    if (type != SOCK_STREAM) continue;
    if (::listen(fd.get(), backlog) != 0) {
      complain("listen", errno);
      return 1;
    }
    setNonBlocking(fd.get());
  }
  // The threads run until the process ends; they are never joined.
  for (auto& fd : sockets) serve(fd.get());
  fmt::print("listening {}\n", renderEndpoint(localEndpoint(sockets[0].get())));
  std::fflush(stdout);
  stop.wait(options.number("max-seconds", 3600));
  // _Exit runs no destructors, so the sockets stay open under the detached threads; it flushes
  // nothing either, hence the fflush above.
  std::_Exit(0);
}

}  // namespace bench

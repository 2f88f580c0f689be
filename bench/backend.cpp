#include "backend.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace bench {

namespace {

Fd bindReusePort(const Endpoint& at, int type) {
  Fd fd(::socket(at.family(), type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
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

}  // namespace bench

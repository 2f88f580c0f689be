#include "console/console.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace vantrel::console {

namespace {

[[noreturn]] void dieOfBrokenPipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

}  // namespace

void write(Stream stream, std::string_view bytes) {
  const int fd = static_cast<int>(stream);
  // One write carries the whole line; the loop only finishes what a signal
  // or a full pipe cut short.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vantrel::console

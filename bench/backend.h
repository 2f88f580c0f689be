#pragma once
// What every backend mode shares: one socket per thread on one port
// (SO_REUSEPORT, so the kernel spreads connections and clients over them),
// and an end at a known point, on a stop signal or the time limit.

#include "net.h"

#include "options.h"

#include <signal.h>

#include <functional>
#include <vector>

namespace bench {

// `count` sockets of `type` bound to `at`; the first picks the port (0
// allowed) and the others join it. Empty, with the reason printed, on a
// failure.
std::vector<Fd> bindAll(Endpoint at, int type, long count);

// Blocks SIGINT and SIGTERM for every thread made after it, so that only
// wait() sees them.
class StopSignals {
 public:
  StopSignals();
  // Returns on a stop signal or after `maxSeconds`.
  void wait(long maxSeconds);

 private:
  sigset_t set_{};
};

// A backend mode's whole run: --listen, --threads sockets of `type` on it
// (listening and non-blocking for TCP), serve(fd) started on a detached
// thread for each, the bound address printed, then the wait for a stop
// signal or --max-seconds, and the end of the process. Returns only on a
// failure: 2 for a bad --listen, 1 for a socket that could not be made.
int runBackend(const Options& options, int type, int backlog,
               const std::function<void(int fd)>& serve);

}  // namespace bench

/*
 * Builds the set of SIGINT and SIGTERM, and keeps it blocked on the calling thread from a guard's
 * construction to its destruction.
 */
#include "sys/exit_signals.h"

#include <pthread.h>

namespace vantrel::sys {

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

ExitSignalsBlocked::ExitSignalsBlocked() {
  const sigset_t set = exitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ExitSignalsBlocked::~ExitSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vantrel::sys

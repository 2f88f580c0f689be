#pragma once
// SIGINT and SIGTERM belong to the main thread: it ends the process on them
// until its signal wait takes them over. Every other thread must block them
// from its first instruction, or the kernel may hand one to that thread
// while the main thread is between blocking them and waiting for them, and
// the signal is lost.

#include <csignal>

namespace vantrel::sys {

sigset_t exitSignals();

// Blocks the exit signals on the calling thread for the guard's life, so
// that the threads it starts inherit the mask; then puts the thread's own
// mask back.
class ExitSignalsBlocked {
 public:
  ExitSignalsBlocked();
  ~ExitSignalsBlocked();
  ExitSignalsBlocked(const ExitSignalsBlocked&) = delete;
  ExitSignalsBlocked& operator=(const ExitSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace vantrel::sys

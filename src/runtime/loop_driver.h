#pragma once
// A loop stepped by the thread that made it instead of run() on a thread
// of its own, and what the loop holds between its turns: for tests, which
// drive a loop a turn at a time and look at it. The process's loops only
// run().

#include "runtime/event_loop.h"

#include <cstddef>
#include <thread>

namespace vantrel::runtime {

class LoopDriver {
 public:
  // Makes the calling thread the loop's own for good, so that what the
  // test does between turns is on the loop, as loop-bound entry points ask.
  explicit LoopDriver(EventLoop& loop) : loop_(loop) {
    loop_.runner_.store(std::this_thread::get_id());
  }
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  EventLoop& loop() const { return loop_; }

  // Runs turns until done() holds or bound has passed; whether done() held.
  template <typename Done>
  bool runUntil(Done done, Clock::duration bound);
  // One turn without waiting.
  void poll() { loop_.turn(false); }

  // The timers armed in the loop's heap now.
  size_t timers() const { return loop_.timers_.size(); }

 private:
  EventLoop& loop_;
};

template <typename Done>
bool LoopDriver::runUntil(Done done, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  const auto previous = loop_.runner_.exchange(std::this_thread::get_id());
  bool held = done();
  while (!held && Clock::now() < until) {
    loop_.turn(true, until);
    held = done();
  }
  loop_.runner_.store(previous);
  return held;
}

}  // namespace vantrel::runtime

#pragma once
// Gives the heap that a burst of work freed back to the system once the
// burst is over. The allocator keeps freed memory for reuse, and after
// thousands of short tasks ended at once most of it sits in free chunks
// between a few live ones, where only an explicit trim returns it.
//
// Bound to one thread (a UDP receive thread): every member is called on it.

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantrel::sys {

class HeapTrimAfterBurst {
 public:
  using Clock = std::chrono::steady_clock;

  // A burst is at least `burst` units of work since the last trim; it is
  // over once no work has begun for `quiet`. trim defaults to the C
  // library's own, run on a short-lived thread of its own so that the
  // owner's loop does not wait for it.
  HeapTrimAfterBurst(size_t burst, Clock::duration quiet, std::function<void()> trim = {});

  // One unit of work began at now.
  void noteWork(Clock::time_point now) {
    ++sinceTrim_;
    lastWork_ = now;
  }

  // Called when the owner is idle: trims once a burst has been quiet long
  // enough. Cheap when there was no burst.
  void onIdle(Clock::time_point now);

 private:
  size_t burst_;
  Clock::duration quiet_;
  std::function<void()> trim_;
  size_t sinceTrim_ = 0;
  Clock::time_point lastWork_{};
};

}  // namespace vantrel::sys

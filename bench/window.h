#pragma once
// The measured window of a client run, one for all its threads: every
// thread first gets ready (connects), then all learn the same start and
// end, so that loads of different kinds in one run overlap exactly.

#include "net.h"

#include <barrier>
#include <cstdint>

namespace bench {

struct Window {
  uint64_t startNs = 0;
  uint64_t endNs = 0;
};

class StartLine {
 public:
  // `workers`: the threads that call wait(), besides the one that opens it.
  explicit StartLine(long workers) : ready_(workers + 1), go_(workers + 1) {}

  // A worker, once ready: blocks until the window is set and returns it.
  Window wait() {
    ready_.arrive_and_wait();
    go_.arrive_and_wait();
    return window_;
  }

  // The opener: waits until every worker is ready, then sets the window to
  // begin `delayNs` from now and to last `lengthNs`.
  void open(uint64_t delayNs, uint64_t lengthNs);

 private:
  std::barrier<> ready_;
  std::barrier<> go_;
  Window window_;  // written before go_, read after it
};

inline void StartLine::open(uint64_t delayNs, uint64_t lengthNs) {
  ready_.arrive_and_wait();
  window_.startNs = nowNs() + delayNs;
  window_.endNs = window_.startNs + lengthNs;
  go_.arrive_and_wait();
}

}  // namespace bench

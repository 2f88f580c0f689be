#pragma once
// A counter of running tasks with a wait for zero. The starter raises it
// before the counted task starts; the task lowers it on every way out.

#include "runtime/event.h"

#include <asio/awaitable.hpp>

namespace vantrel::runtime {

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  int count();
  asio::awaitable<void> wait();
  // The same wait for a thread that runs no loop (the shutdown's): blocks.
  void waitBlocking();

 private:
  WaiterList waiters_;
  int count_ = 0;  // guarded by waiters_.mutex()
};

// Lowers a wait group when it goes, whichever way its scope is left.
class WaitGroupRelease {
 public:
  explicit WaitGroupRelease(WaitGroup& group) : group_(&group) {}
  WaitGroupRelease(const WaitGroupRelease&) = delete;
  WaitGroupRelease& operator=(const WaitGroupRelease&) = delete;
  ~WaitGroupRelease() { group_->done(); }

 private:
  WaitGroup* group_;
};

}  // namespace vantrel::runtime

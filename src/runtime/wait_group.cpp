#include "runtime/wait_group.h"

#include <cassert>

namespace vantrel::runtime {

void WaitGroup::add(int n) {
  std::lock_guard lock(waiters_.mutex());
  count_ += n;
}

void WaitGroup::done() {
  WaiterList::Waiters woken;
  bool zero = false;
  {
    std::lock_guard lock(waiters_.mutex());
    assert(count_ > 0);
    // The waiters of this zero are taken with it: a group raised again at
    // once and waited on anew does not wake its new waiters early.
    zero = --count_ == 0;
    if (zero) woken = waiters_.takeLocked();
  }
  if (zero) waiters_.blockedWaiters().notify_all();
  WaiterList::wake(std::move(woken));
}

int WaitGroup::count() {
  std::lock_guard lock(waiters_.mutex());
  return count_;
}

asio::awaitable<void> WaitGroup::wait() {
  co_await waiters_.waitUnless([this] { return count_ == 0; });
}

void WaitGroup::waitBlocking() {
  std::unique_lock lock(waiters_.mutex());
  waiters_.blockedWaiters().wait(lock, [this] { return count_ == 0; });
}

}  // namespace vantrel::runtime

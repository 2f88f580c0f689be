#include "runtime/wait_group.h"

#include <cassert>

namespace vantrel::runtime {

void WaitGroup::add(int n) {
  std::lock_guard lock(waiters_.mutex());
  count_ += n;
}

void WaitGroup::done() {
  bool zero;
  {
    std::lock_guard lock(waiters_.mutex());
    assert(count_ > 0);
    zero = --count_ == 0;
  }
  if (zero) waiters_.wakeAll();
}

int WaitGroup::count() {
  std::lock_guard lock(waiters_.mutex());
  return count_;
}

asio::awaitable<void> WaitGroup::wait() {
  co_await waiters_.waitUnless([this] { return count_ == 0; });
}

}  // namespace vantrel::runtime

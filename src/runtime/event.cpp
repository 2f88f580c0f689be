#include "runtime/event.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace vantrel::runtime {

asio::awaitable<void> WaiterList::park(std::unique_lock<std::mutex> lock) {
  EventLoop& loop = loopOf(co_await asio::this_coro::executor);
  auto timer = std::make_shared<Timer>(loop);
  waiters_.push_back(timer);
  lock.unlock();
  // The wake-up is posted to this loop, which runs one thread, so it runs
  // only after this wait has begun.
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void WaiterList::wakeAll() {
  Waiters waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  wake(std::move(waiters));
}

void WaiterList::wake(Waiters waiters) {
  // Each timer is cancelled, and let go of, on its own loop.
  for (auto& timer : waiters) {
    EventLoop& loop = timer->loop();
    loop.post([timer = std::move(timer)] { timer->cancel(); });
  }
}

void Event::set() {
  {
    std::lock_guard lock(waiters_.mutex());
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
  }
  waiters_.blockedWaiters().notify_all();
  waiters_.wakeAll();
}

asio::awaitable<void> Event::wait() {
  if (isSet()) co_return;
  co_await waiters_.waitUnless([this] { return isSet(); });
}

}  // namespace vantrel::runtime

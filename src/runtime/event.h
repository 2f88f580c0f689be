#pragma once
// Waiting across event loops: any thread may make a condition true, and
// coroutines on any loop may wait for it.

#include "runtime/timer.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::runtime {

// The wake-up list that Event and WaitGroup share: waiters park on a timer
// of their own loop that never fires by itself, and wakeAll() posts the
// wake-up to each one's loop.
// The list shares each timer with its waiter, so a waiter that goes away
// without being woken leaves the list a live timer to cancel, never a
// dangling one.
class WaiterList {
 public:
  // Parks the caller unless ready() holds; ready() is tested under the lock
  // that wakeAll() takes, so no wake-up is lost in between.
  template <typename Ready>
  asio::awaitable<void> waitUnless(Ready ready);
  using Waiters = std::vector<std::shared_ptr<Timer>>;
  // Call with the waiters' condition already made true.
  void wakeAll();
  // The waiters parked now, taken under mutex(), held by the caller, in the
  // same step that made their condition true: a waiter that parks after
  // that step is not among them, whatever happens before they are woken.
  Waiters takeLocked() { return std::exchange(waiters_, {}); }
  static void wake(Waiters waiters);

  std::mutex& mutex() { return mutex_; }
  // For a thread that runs no loop: notified by every wakeAll() and
  // wake(); wait on it with mutex() held.
  std::condition_variable& blockedWaiters() { return blocked_; }

 private:
  asio::awaitable<void> park(std::unique_lock<std::mutex> lock);

  // Guards waiters_ and, for the owner, the condition they wait for: a
  // waiter tests and parks, and a setter makes true and takes the waiters,
  // each in one step, which an atomic cannot give for a list. Held for
  // those steps only; wakes go out after it is released.
  std::mutex mutex_;
  Waiters waiters_;
  std::condition_variable blocked_;
};

// A one-shot event: set once, seen by every waiter, before or after.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool isSet() const { return set_.load(std::memory_order_acquire); }
  asio::awaitable<void> wait();

 private:
  WaiterList waiters_;
  std::atomic<bool> set_{false};
};

template <typename Ready>
asio::awaitable<void> WaiterList::waitUnless(Ready ready) {
  std::unique_lock lock(mutex_);
  if (ready()) co_return;
  co_await park(std::move(lock));
}

}  // namespace vantrel::runtime

#pragma once
// A timer of one loop, in the loop's own heap, for code written as
// asio::awaitable: async_wait ends once the expiry has come, or with
// operation_aborted when the timer is cancelled, its expiry is moved, or
// it goes. An expiry of time_point::max() never comes and takes no place in
// the heap: such a timer is a wake-up that only a cancel ends. Bound to its
// loop.

#include "runtime/async_op.h"
#include "runtime/event_loop.h"
#include "runtime/operation.h"
#include "runtime/timer_heap.h"

namespace vantrel::runtime {

class Timer {
 public:
  explicit Timer(EventLoop& loop, Clock::time_point expiry = Clock::time_point::max())
      : loop_(&loop) {
    entry_.owner = this;
    entry_.when = expiry;
    entry_.fire = &fired;
  }
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  EventLoop& loop() const { return *loop_; }
  Clock::time_point expiry() const { return entry_.when; }

  // Ends the waits under way with operation_aborted and sets the expiry.
  void expires_at(Clock::time_point expiry) {
    cancel();
    entry_.when = expiry;
  }
  void cancel() {
    loop_->disarm(&entry_);
    while (Operation* op = waiters_.popFront()) loop_->runThisTurn(op, asio::error::operation_aborted);
  }

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          using Op = HandlerOperation<std::decay_t<decltype(handler)>>;
          park(new Op(std::move(handler), {this, &cancelOne}));
        },
        token);
  }

  // The same for an operation of the caller's.
  void park(Operation* op) {
    if (entry_.when <= Clock::now()) {
      loop_->runThisTurn(op);
      return;
    }
    waiters_.pushBack(op);
    if (entry_.when != Clock::time_point::max() && !entry_.queued()) loop_->arm(&entry_);
  }

 private:
  struct Entry : TimerEntry {
    Timer* owner = nullptr;
  };

  static void fired(TimerEntry* entry) {
    Timer* timer = static_cast<Entry*>(entry)->owner;
    while (Operation* op = timer->waiters_.popFront()) timer->loop_->runThisTurn(op);
  }
  static void cancelOne(void* owner, Operation* op) {
    auto* timer = static_cast<Timer*>(owner);
    if (!timer->waiters_.contains(op)) return;
    timer->waiters_.remove(op);
    timer->loop_->runThisTurn(op, asio::error::operation_aborted);
    if (timer->waiters_.empty()) timer->loop_->disarm(&timer->entry_);
  }

  EventLoop* loop_;
  Entry entry_;
  OperationList waiters_;
};

}  // namespace vantrel::runtime

#pragma once
// One event loop: a thread that blocks in one place, the epoll set of the
// loop's own, and what belongs to that loop alone. Code that runs on a loop
// is handed the loop; its resources are used only on it, and loop-bound
// entry points check that. Work for another loop is posted to that loop.
//
// A turn of the loop: wait for readiness (not at all when work is queued),
// hand each ready descriptor's waiter and each timer that came due to the
// queue of ready work, take in what other threads posted, resume one task
// that parked for its next turn, then run the queue as it stood.

#include "net/port_slice.h"
#include "net/resolver_pool.h"
#include "runtime/operation.h"
#include "runtime/timer_heap.h"
#include "sys/pipe_pool.h"
#include "sys/unique_fd.h"

#include <sys/epoll.h>
#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <array>
#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantrel::runtime {

class EventLoop;
class Registration;

// The loop as an executor for Asio's coroutines and completion handlers:
// what it is given runs on the loop, never inline.
class LoopExecutor {
 public:
  explicit LoopExecutor(EventLoop& loop) noexcept : loop_(&loop) {}

  EventLoop& loop() const noexcept { return *loop_; }

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename Fn>
  void execute(Fn&& fn) const;

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.loop_ == b.loop_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.loop_ != b.loop_;
  }

 private:
  EventLoop* loop_;
};

class EventLoop {
 public:
  using Executor = LoopExecutor;

  // Opens the loop's epoll set and its wake-up descriptor; opened() tells
  // whether that worked. The loop runs only once run() is called.
  EventLoop(size_t index, net::ResolverPool& resolver);
  // Work still queued is dropped unrun; call only once the loop has
  // stopped and its descriptors are gone.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool opened() const { return epoll_.valid() && wake_.valid(); }
  Executor executor() { return LoopExecutor(*this); }
  // The loop's place among the process's loops, from 0.
  size_t index() const { return index_; }

  bool inLoop() const {
    return runner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  void assertInLoop() const { assert(inLoop()); }

  // Runs turns on the calling thread until stop(); then clears the stop,
  // so that the loop can be run again.
  void run();
  // Ends run() after the current turn. Any thread.
  void stop();

  // Runs fn on this loop, after the work already queued there. Any thread.
  template <typename Fn>
  void post(Fn&& fn);
  // The same for an operation of the caller's, run with op->result.
  void postOperation(Operation* op);

  // On the loop: op runs in this turn, after the work already ready.
  void runThisTurn(Operation* op, std::error_code ec = {});

  // Parks a task that has spent its budget for this turn. The parked tasks
  // are resumed one per turn of the loop, in the order they parked, each
  // after the work that became ready meanwhile: a busy task then delays a
  // task that wakes for I/O by one budget, however many busy tasks there
  // are. Only on the loop.
  void yieldTurn(Operation* op);

  // File events and timers, on the loop. Code on the loop holds them as a
  // Registration or a Timer (runtime/registration.h, runtime/timer.h),
  // which call these; a descriptor of the loop's alone leaves the set by
  // its close, with no call here.
  std::error_code watch(int fd, uint32_t events, Registration* registration);
  std::error_code rewatch(int fd, uint32_t events, Registration* registration);
  std::error_code unwatch(int fd);
  void arm(TimerEntry* entry);
  void disarm(TimerEntry* entry);

  // How much of its recent time the loop spent at work rather than asleep
  // in its epoll set, in 1/kBusyScale: read by any loop, relaxed, to tell a
  // loop that runs busy relays from one that waits. now is the caller's.
  static constexpr uint32_t kBusyScale = 1024;
  uint32_t busyShare(Clock::time_point now) const;

  // The loop's own resources: only on the loop.
  sys::PipePool& pipes() {
    assertInLoop();
    return pipes_;
  }
  net::LocalPorts& ports() {
    assertInLoop();
    return ports_;
  }
  // Set once the process knows how many loops share the range, before the
  // loop is used.
  void setPorts(net::LocalPorts ports) { ports_ = ports; }
  // A buffer for copies that end within one step of a task: what a step
  // cannot pass on at once it keeps in a buffer of its own.
  std::span<std::byte> copyBuffer() {
    assertInLoop();
    return copyBuffer_;
  }
  // The process's lookup threads, which post each outcome back to the loop
  // that asked: any thread may use it.
  net::ResolverPool& resolver() { return resolver_; }

 private:
  // Asks for the registry of services below.
  friend class LoopExecutor;
  // Drives the loop a turn at a time and looks at its state, for tests.
  friend class LoopDriver;

  template <typename Fn>
  struct Posted final : Operation {
    template <typename F>
    explicit Posted(F&& f) : Operation(&run, &drop), fn(std::forward<F>(f)) {}
    static void run(Operation* self, std::error_code) {
      auto* posted = static_cast<Posted*>(self);
      Fn fn = std::move(posted->fn);
      delete posted;
      std::move(fn)();
    }
    static void drop(Operation* self) { delete static_cast<Posted*>(self); }
    Fn fn;
  };

  // Blocks at most until latest.
  void turn(bool mayBlock, Clock::time_point latest = Clock::time_point::max());
  int timeoutMs(bool mayBlock, Clock::time_point latest);
  void dispatch(std::span<const epoll_event> events);
  void expireTimers();
  void takePosted();
  void runReady();
  void wakeUp();
  void measureBusy(Clock::time_point slept, Clock::time_point woke);
  // What Asio's executor model asks of a loop: a registry of services,
  // none of which is a reactor or runs anything.
  asio::execution_context& executionContext() { return services_; }

  // Descriptors taken from the set per wait; the rest wait for the next.
  static constexpr size_t kEventsPerWait = 256;

  sys::UniqueFd epoll_;
  sys::UniqueFd wake_;  // an eventfd, in the set
  size_t index_;
  net::ResolverPool& resolver_;
  asio::execution_context services_;
  std::atomic<std::thread::id> runner_{};
  std::atomic<bool> stopping_{false};
  // The busy share of the last windows, and when the loop began to block
  // (0 while awake): a loop asleep for long has no new window to show it.
  std::atomic<uint32_t> busyShare_{0};
  std::atomic<Clock::rep> asleepSince_{0};

  // On the loop only.
  OperationList ready_;
  OperationList yielded_;  // bounded by the loop's tasks: each parks at most once
  TimerHeap timers_;
  Clock::time_point woke_{};         // end of the last wait
  Clock::time_point windowStart_{};  // of the busy share being measured
  Clock::duration windowBusy_{};
  std::array<epoll_event, kEventsPerWait> events_{};

  // Posts from any thread. The loop announces that it is about to sleep
  // and then looks for posts; a poster queues and then looks whether the
  // loop sleeps: one of them sees the other, so no post waits for a wake
  // that never comes, and a loop that is awake is never written to.
  // Guards posted_, an intrusive list that any thread appends to and the
  // loop takes whole once a turn: a few pointer writes under it, never a
  // wait. A lock-free list would save little beside the wake's write.
  std::mutex postedMutex_;
  OperationList posted_;  // guarded by postedMutex_
  std::atomic<bool> hasPosted_{false};
  std::atomic<bool> sleeping_{false};

  sys::PipePool pipes_;
  net::LocalPorts ports_;
  // Reads that fill it count as bulk and are spliced instead; most request
  // and reply messages fit.
  std::array<std::byte, 16 * 1024> copyBuffer_;
};

template <typename Fn>
void EventLoop::post(Fn&& fn) {
  postOperation(new Posted<std::decay_t<Fn>>(std::forward<Fn>(fn)));
}

inline asio::execution_context& LoopExecutor::query(asio::execution::context_t) const noexcept {
  return loop_->executionContext();
}

template <typename Fn>
void LoopExecutor::execute(Fn&& fn) const {
  loop_->post(std::forward<Fn>(fn));
}

// The loop an executor of Asio's runs on; every executor of ours is one.
EventLoop& loopOf(const asio::any_io_executor& executor);

}  // namespace vantrel::runtime

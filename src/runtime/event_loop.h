#pragma once
// One event loop: an io_context run by a thread of its own, and what belongs
// to that loop alone. Code that runs on a loop is handed the loop; its
// resources are used only on it, and loop-bound entry points check that.
// Work for another loop is posted to that loop.

#include "net/port_slice.h"
#include "net/resolver_pool.h"
#include "sys/pipe_pool.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <array>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <span>
#include <utility>

namespace vantrel::runtime {

class EventLoop {
 public:
  using Executor = asio::io_context::executor_type;

  EventLoop(size_t index, net::ResolverPool& resolver) : index_(index), resolver_(resolver) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  // The loop's place among the process's loops, from 0.
  size_t index() const { return index_; }

  bool inLoop() const { return context_.get_executor().running_in_this_thread(); }
  void assertInLoop() const { assert(inLoop()); }

  // Runs fn on this loop, after the work already queued there.
  template <typename Fn>
  void post(Fn&& fn) {
    asio::post(context_, std::forward<Fn>(fn));
  }

  // Parks a task that has spent its budget for this turn. The parked tasks
  // are resumed one per turn of the loop, in the order they parked, each
  // after the work that became ready meanwhile: a busy task then delays a
  // task that wakes for I/O by one budget, however many busy tasks there
  // are. Only on the loop.
  void yieldTurn(std::coroutine_handle<> task);

  // The loop's own resources: only on the loop.
  sys::PipePool& pipes() {
    assertInLoop();
    return pipes_;
  }
  net::LocalPorts& ports() {
    assertInLoop();
    return ports_;
  }
  // A buffer for copies that end within one step of a task: what a step
  // cannot pass on at once it keeps in a buffer of its own.
  std::span<std::byte> copyBuffer() {
    assertInLoop();
    return copyBuffer_;
  }
  // The process's lookup threads, which post each outcome back to the loop
  // that asked: any thread may use it.
  net::ResolverPool& resolver() { return resolver_; }

  // Set once, before the loop runs.
  void setPorts(net::LocalPorts ports) { ports_ = ports; }

 private:
  void resumeYielded();

  // One thread runs the loop: the objects of the loop need no locks.
  // Mutable only because asking it for its executor is not const.
  mutable asio::io_context context_{1};
  size_t index_;
  net::ResolverPool& resolver_;
  sys::PipePool pipes_;
  net::LocalPorts ports_;
  // Reads that fill it count as bulk and are spliced instead; most request
  // and reply messages fit.
  std::array<std::byte, 16 * 1024> copyBuffer_;
  // Bounded by the tasks of the loop: each parks at most once at a time.
  std::deque<std::coroutine_handle<>> yielded_;
  bool resumePosted_ = false;  // a resumeYielded is queued on the loop
};

inline void EventLoop::yieldTurn(std::coroutine_handle<> task) {
  assertInLoop();
  yielded_.push_back(task);
  if (resumePosted_) return;
  resumePosted_ = true;
  post([this] { resumeYielded(); });
}

inline void EventLoop::resumeYielded() {
  const std::coroutine_handle<> task = yielded_.front();
  yielded_.pop_front();
  // The next one is queued before this one runs, so that it comes after
  // the next look for ready I/O, and this one, should it park again, goes
  // to the back.
  if (yielded_.empty()) {
    resumePosted_ = false;
  } else {
    post([this] { resumeYielded(); });
  }
  task.resume();
}

}  // namespace vantrel::runtime

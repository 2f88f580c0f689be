#pragma once
// "Run on each loop, then go on": the one way a task or a thread hands work
// to other loops and waits until all of it is done. The work for a loop is a
// task that make(loop) returns, started on that loop, so that it may itself
// wait; what the task needs goes in as the parameters of its coroutine.
// make runs on the caller's thread, at the call; the tasks only on their
// loops.
//
//   co_await runOnEach(loops, make);   from a task on a loop
//   runOnEachBlocking(loops, make);    from a thread that runs no loop
//
// A loop listed twice runs two tasks; a null entry runs none.

#include "runtime/event_loop.h"
#include "runtime/spawn.h"
#include "runtime/wait_group.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <span>
#include <utility>

namespace vantrel::runtime {

namespace run_on_each {

inline asio::awaitable<void> counted(asio::awaitable<void> task,
                                     std::shared_ptr<WaitGroup> running) {
  WaitGroupRelease release(*running);
  co_await std::move(task);
}

inline asio::awaitable<void> waitAll(std::shared_ptr<WaitGroup> running) {
  co_await running->wait();
}

template <typename Make>
std::shared_ptr<WaitGroup> start(std::span<EventLoop* const> loops, Make& make) {
  auto running = std::make_shared<WaitGroup>();
  for (EventLoop* loop : loops) {
    if (loop == nullptr) continue;
    running->add(1);
    spawnTask(loop->executor(), counted(make(*loop), running));
  }
  return running;
}

}  // namespace run_on_each

// Not a coroutine itself: the tasks start at the call. A make that owns
// anything (a lambda capturing a shared_ptr by value) is best named before
// the co_await: g++ 12 destroys a temporary of a co_await expression twice.
template <typename Make>
asio::awaitable<void> runOnEach(std::span<EventLoop* const> loops, Make make) {
  return run_on_each::waitAll(run_on_each::start(loops, make));
}

template <typename Make>
void runOnEachBlocking(std::span<EventLoop* const> loops, Make make) {
  run_on_each::start(loops, make)->waitBlocking();
}

}  // namespace vantrel::runtime

#pragma once
// An event loop that the test's own thread owns and drives, with the
// resolver threads it needs.

#include "net/resolver_pool.h"
#include "runtime/event_loop.h"

#include <chrono>

namespace vantrel {

struct TestLoop {
  TestLoop() { loop.own(); }

  runtime::EventLoop::Executor get_executor() { return loop.executor(); }
  operator runtime::EventLoop&() { return loop; }

  // Runs the loop until done() holds or the bound passes; whether it held.
  template <typename Done>
  bool runUntil(Done done, std::chrono::steady_clock::duration bound) {
    return loop.runUntil(done, bound);
  }

  net::ResolverPool resolver;
  runtime::EventLoop loop{0, resolver};
};

}  // namespace vantrel

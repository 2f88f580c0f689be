#pragma once
// An event loop that the test's own thread owns and drives, with the
// resolver threads it needs.

#include "net/resolver_pool.h"
#include "runtime/event_loop.h"
#include "runtime/loop_driver.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel {
namespace testing {

// Runs the loop until done() holds or the bound passes; whether it held.
// A fatal failure on the way (a spawned coroutine that threw, say) ends
// the wait too: what it waits for may never come.
template <typename Done>
bool runLoopUntil(runtime::LoopDriver& driver, Done done,
                  std::chrono::steady_clock::duration bound) {
  driver.runUntil([&] { return done() || ::testing::Test::HasFatalFailure(); }, bound);
  return done();
}

}  // namespace testing

struct TestLoop {
  runtime::EventLoop::Executor get_executor() { return loop.executor(); }
  operator runtime::EventLoop&() { return loop; }

  template <typename Done>
  bool runUntil(Done done, std::chrono::steady_clock::duration bound) {
    return testing::runLoopUntil(driver, done, bound);
  }
  // One turn without waiting.
  void poll() { driver.poll(); }

  // The loop is made first, so that it goes last: a lookup thread may
  // still be posting to it when the test has its outcome, and the pool's
  // end waits for that thread.
  runtime::EventLoop loop{0, resolver};
  runtime::LoopDriver driver{loop};
  net::ResolverPool resolver;
};

}  // namespace vantrel

// Running a task on each of several loops and going on once all are done:
// each task runs on its own loop's thread, the caller goes on only after
// the last task has finished (tasks that themselves wait included), and a
// caller on a loop goes on on that loop.

#include "runtime/run_on_each.h"
#include "runtime/event_loop.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Loops of the test's own, one thread each, as the program runs them.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(i, resolver_));
    for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
  }
  ~Loops() {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::vector<EventLoop*> all() {
    std::vector<EventLoop*> out;
    for (auto& loop : loops_) out.push_back(loop.get());
    return out;
  }
  EventLoop& operator[](size_t i) { return *loops_[i]; }

 private:
  net::ResolverPool resolver_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

struct Tally {
  std::atomic<int> finished{0};
  std::atomic<int> onItsLoop{0};
};

// Waits a little on its loop first, so that a caller that did not wait for
// it would go on before it finished.
asio::awaitable<void> slowTask(EventLoop& loop, std::shared_ptr<Tally> tally) {
  Timer timer(loop);
  timer.expires_at(Clock::now() + 20ms);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (loop.inLoop()) tally->onItsLoop.fetch_add(1);
  tally->finished.fetch_add(1);
}

struct Seen {
  int finishedWhenBack = -1;
  bool backOnCallerLoop = false;
};

asio::awaitable<void> callFromLoop(EventLoop& caller, std::vector<EventLoop*> targets,
                                   std::shared_ptr<Tally> tally, std::promise<Seen>* seen) {
  // Named, not made in the co_await expression: g++ 12 destroys a temporary
  // of that expression twice, and this one owns a reference to the tally.
  const auto make = [tally](EventLoop& loop) { return slowTask(loop, tally); };
  co_await runOnEach(targets, make);
  seen->set_value({tally->finished.load(), caller.inLoop()});
}

struct Case {
  const char* name;
  size_t loops;
  bool fromLoop;  // else from a thread that runs no loop
  std::vector<size_t> targets;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class RunOnEach : public testing::TestWithParam<Case> {};

TEST_P(RunOnEach, GoesOnOnlyOnceEveryTaskHasFinishedOnItsLoop) {
  const Case& c = GetParam();
  Loops loops(c.loops);
  std::vector<EventLoop*> targets;
  for (size_t i : c.targets) targets.push_back(&loops[i]);
  auto tally = std::make_shared<Tally>();
  const int expected = static_cast<int>(targets.size());

  Seen seen;
  if (c.fromLoop) {
    std::promise<Seen> result;
    auto back = result.get_future();
    spawnTask(loops[0].executor(), callFromLoop(loops[0], targets, tally, &result));
    ASSERT_EQ(back.wait_for(kDeadline), std::future_status::ready);
    seen = back.get();
  } else {
    runOnEachBlocking(targets, [tally](EventLoop& loop) { return slowTask(loop, tally); });
    seen = {tally->finished.load(), !c.fromLoop};
  }
  EXPECT_EQ(seen.finishedWhenBack, expected);
  EXPECT_EQ(tally->onItsLoop.load(), expected);
  EXPECT_TRUE(seen.backOnCallerLoop);
}

INSTANTIATE_TEST_SUITE_P(Table, RunOnEach,
                         testing::Values(Case{"EveryLoopFromALoop", 3, true, {0, 1, 2}},
                                         Case{"OtherLoopsFromALoop", 3, true, {1, 2}},
                                         Case{"OneLoopFromALoop", 2, true, {1}},
                                         Case{"NoLoopFromALoop", 2, true, {}},
                                         Case{"EveryLoopFromAThread", 3, false, {0, 1, 2}},
                                         Case{"ALoopTwiceFromAThread", 2, false, {1, 1}},
                                         Case{"NoLoopFromAThread", 2, false, {}}),
                         [](const testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace vantrel::runtime

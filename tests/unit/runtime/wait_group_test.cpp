// Waiting across event loops for a wait group to reach zero or for an event
// to be set: every waiter on every loop wakes once, when the condition comes
// to hold and not before, whichever thread makes it hold; a waiter that
// comes after it holds does not wait at all.

#include "runtime/wait_group.h"
#include "fail_on_throw.h"
#include "runtime/event.h"
#include "runtime/event_loop.h"
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel::testing::failOnThrow;

// A bound on every wait of the test; ctest gives each case 60 s.
constexpr auto kDeadline = 10s;

// A count the test thread can wait on, with a deadline.
class Count {
 public:
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++n_;
    }
    changed_.notify_all();
  }
  int value() {
    std::lock_guard lock(mutex_);
    return n_;
  }
  bool reaches(int n, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int n_ = 0;
};

// Event loops of the test's own, one thread each, as the program runs them.
// Declared after what their waiters wait on, so that they go first.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(i, resolver_));
    for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
  }
  // Stops the loops once the test is over; a waiter that never woke (a
  // failed test) stays parked.
  ~Loops() {
    settle(Clock::now() + kDeadline);
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t size() const { return loops_.size(); }
  EventLoop& operator[](size_t i) { return *loops_[i]; }

  // Returns once every loop has run what was posted to it before this call,
  // and what that posted in turn: a wake-up is a posted cancel whose
  // completion runs in a later turn.
  bool settle(Clock::time_point deadline) {
    auto reached = std::make_shared<Count>();
    for (auto& loop : loops_) {
      loop->post([loop = loop.get(), reached] {
        loop->post([loop, reached] { loop->post([reached] { reached->bump(); }); });
      });
    }
    return reached->reaches(static_cast<int>(loops_.size()), deadline);
  }

 private:
  net::ResolverPool resolver_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

// What the waiters wait for, and the steps that make it hold.
class Condition {
 public:
  virtual ~Condition() = default;
  virtual asio::awaitable<void> wait() = 0;
  // Before any waiter: a number of steps, the last of which makes it hold.
  virtual void arm(int steps) = 0;
  // One step that still leaves it false, or the last one.
  virtual void step() = 0;
};

class GroupCondition : public Condition {
 public:
  asio::awaitable<void> wait() override { return group.wait(); }
  void arm(int steps) override { group.add(steps); }
  void step() override { group.done(); }
  WaitGroup group;
};

// An event has one step, set(); the steps before it are nothing.
class EventCondition : public Condition {
 public:
  asio::awaitable<void> wait() override { return event.wait(); }
  void arm(int steps) override { left_ = steps; }
  void step() override {
    if (left_.fetch_sub(1) == 1) event.set();
  }
  Event event;

 private:
  std::atomic<int> left_{1};
};

// One waiter: it tells it has begun just before it waits, and counts its
// wake-up. The loop runs one thread, so whatever is posted to it after
// `started` runs after the waiter has parked, or returned.
asio::awaitable<void> waitFor(Condition& condition, Count& started, Count& woken) {
  started.bump();
  co_await condition.wait();
  woken.bump();
}

struct Waiters {
  Count started;
  Count woken;
};

void spawnWaiter(EventLoop& loop, Condition& condition, Waiters& waiters) {
  asio::co_spawn(loop.executor(), waitFor(condition, waiters.started, waiters.woken),
                 failOnThrow());
}

enum class Kind { group, event };
// Who takes the last step: a thread of no loop, or one of the waiters' loops.
enum class By { thread, loop };

std::unique_ptr<Condition> makeCondition(Kind kind) {
  if (kind == Kind::group) return std::make_unique<GroupCondition>();
  return std::make_unique<EventCondition>();
}

struct WakeCase {
  Kind kind;
  By by;
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << (c.kind == Kind::group ? "wait group" : "event") << " completed by a "
      << (c.by == By::thread ? "thread" : "loop");
}

class Wake : public ::testing::TestWithParam<WakeCase> {};

// Waiters parked on four loops stay parked through every step but the last,
// taken by threads of their own; the last wakes each of them once; a waiter
// that comes later returns at once.
TEST_P(Wake, EveryWaiterOnEveryLoopOnceItHolds) {
  const auto c = GetParam();
  const auto deadline = Clock::now() + kDeadline;
  constexpr int kSteppers = 3;
  constexpr int kStepsEach = 4;
  constexpr int kSteps = kSteppers * kStepsEach + 1;
  constexpr int kPerLoop = 8;
  auto condition = makeCondition(c.kind);
  Waiters waiters;
  Waiters late;
  Loops loops(4);
  const int total = static_cast<int>(loops.size()) * kPerLoop;

  condition->arm(kSteps);
  for (size_t i = 0; i < loops.size(); ++i) {
    for (int w = 0; w < kPerLoop; ++w) spawnWaiter(loops[i], *condition, waiters);
  }
  ASSERT_TRUE(waiters.started.reaches(total, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), 0);

  {
    std::vector<std::jthread> steppers;
    for (int t = 0; t < kSteppers; ++t) {
      steppers.emplace_back([&] {
        for (int s = 0; s < kStepsEach; ++s) condition->step();
      });
    }
  }
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), 0) << "woken before the last step";

  if (c.by == By::thread) {
    condition->step();
  } else {
    loops[1].post([&] { condition->step(); });
  }
  ASSERT_TRUE(waiters.woken.reaches(total, deadline))
      << waiters.woken.value() << " of " << total << " woken";
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), total);

  for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], *condition, late);
  EXPECT_TRUE(late.woken.reaches(static_cast<int>(loops.size()), deadline));
}

INSTANTIATE_TEST_SUITE_P(Table, Wake,
                         ::testing::Values(WakeCase{Kind::group, By::thread},
                                           WakeCase{Kind::group, By::loop},
                                           WakeCase{Kind::event, By::thread},
                                           WakeCase{Kind::event, By::loop}),
                         [](const auto& p) {
                           return std::string(p.param.kind == Kind::group ? "Group" : "Event") +
                                  (p.param.by == By::thread ? "ByThread" : "ByLoop");
                         });

// The condition holds before anyone waits: a wait group never raised (the
// shutdown waits on one when no forwarder of its kind was configured), one
// raised and lowered again, an event already set.
struct HoldsCase {
  std::string name;
  Kind kind;
  int steps;  // taken before the first waiter; 0: none at all
};

void PrintTo(const HoldsCase& c, std::ostream* os) {
  *os << c.name;
}

class AlreadyHolds : public ::testing::TestWithParam<HoldsCase> {};

TEST_P(AlreadyHolds, WaitersReturnAtOnce) {
  const auto& c = GetParam();
  const auto deadline = Clock::now() + kDeadline;
  auto condition = makeCondition(c.kind);
  Waiters waiters;
  Loops loops(2);
  if (c.steps > 0) {
    condition->arm(c.steps);
    for (int s = 0; s < c.steps; ++s) condition->step();
  }
  for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], *condition, waiters);
  EXPECT_TRUE(waiters.woken.reaches(static_cast<int>(loops.size()), deadline));
}

INSTANTIATE_TEST_SUITE_P(Table, AlreadyHolds,
                         ::testing::Values(HoldsCase{"GroupNeverRaised", Kind::group, 0},
                                           HoldsCase{"GroupBackToZero", Kind::group, 3},
                                           HoldsCase{"EventSet", Kind::event, 1}),
                         [](const auto& p) { return p.param.name; });

// Threads raise and lower the group at once, many times over, while the
// test holds one count of its own, and waiters come on four loops, some
// while that goes on: none wakes until the test lets go of its count, and
// then each wakes once.
TEST(WaitGroupThreads, ManyAddsAndDonesAtOnceEndAtZeroAndWakeEachOnce) {
  const auto deadline = Clock::now() + kDeadline;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20'000;
  GroupCondition condition;
  Waiters waiters;
  Loops loops(4);
  condition.group.add(1);
  for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], condition, waiters);

  std::latch go(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          // Raised by one to three, lowered one at a time, as starters and
          // the counted tasks do.
          const int n = 1 + (round + t) % 3;
          condition.group.add(n);
          for (int k = 0; k < n; ++k) condition.group.done();
        }
      });
    }
    go.arrive_and_wait();
    for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], condition, waiters);
  }
  const int total = 2 * static_cast<int>(loops.size());
  ASSERT_TRUE(waiters.started.reaches(total, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(condition.group.count(), 1);
  EXPECT_EQ(waiters.woken.value(), 0) << "woken while the count was above zero";

  condition.group.done();
  ASSERT_TRUE(waiters.woken.reaches(total, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), total);
  EXPECT_EQ(condition.group.count(), 0);
}

// Threads set the event at once: each waiter wakes once.
TEST(EventThreads, SetByManyAtOnceWakesEachOnce) {
  const auto deadline = Clock::now() + kDeadline;
  constexpr int kThreads = 6;
  constexpr int kPerLoop = 4;
  EventCondition condition;
  Waiters waiters;
  Loops loops(4);
  for (size_t i = 0; i < loops.size(); ++i) {
    for (int w = 0; w < kPerLoop; ++w) spawnWaiter(loops[i], condition, waiters);
  }
  const int total = static_cast<int>(loops.size()) * kPerLoop;
  ASSERT_TRUE(waiters.started.reaches(total, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  {
    std::latch go(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        condition.event.set();
      });
    }
  }
  EXPECT_TRUE(condition.event.isSet());
  ASSERT_TRUE(waiters.woken.reaches(total, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), total);
}

// A group that reached zero and was raised again is waited for anew: the
// waiters of the second round are not woken by the first zero.
TEST(WaitGroupRounds, EachZeroWakesTheWaitersOfItsRound) {
  const auto deadline = Clock::now() + kDeadline;
  GroupCondition condition;
  Waiters first;
  Waiters second;
  Loops loops(3);
  const int perRound = static_cast<int>(loops.size());

  condition.group.add(1);
  for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], condition, first);
  ASSERT_TRUE(first.started.reaches(perRound, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  condition.group.done();
  ASSERT_TRUE(first.woken.reaches(perRound, deadline));

  condition.group.add(2);
  for (size_t i = 0; i < loops.size(); ++i) spawnWaiter(loops[i], condition, second);
  ASSERT_TRUE(second.started.reaches(perRound, deadline));
  condition.group.done();
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(second.woken.value(), 0);
  condition.group.done();
  ASSERT_TRUE(second.woken.reaches(perRound, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(first.woken.value(), perRound);
  EXPECT_EQ(second.woken.value(), perRound);
}

// A waiter may stop waiting on its own (here its own deadline wins): what it
// left in the waiters' list is no harm when the event is set later, and the
// other waiters still wake.
asio::awaitable<void> waitWithDeadline(Event& event, Clock::duration patience, Count& gaveUp,
                                       Count& woken) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(loopOf(co_await asio::this_coro::executor), Clock::now() + patience);
  const auto first = co_await (event.wait() || timer.async_wait(asio::use_awaitable));
  (first.index() == 0 ? woken : gaveUp).bump();
}

TEST(EventGiveUp, AWaiterThatStoppedWaitingIsNoHarm) {
  const auto deadline = Clock::now() + kDeadline;
  EventCondition condition;
  Waiters waiters;
  Count gaveUp;
  Count impatientWoken;
  Loops loops(2);
  for (size_t i = 0; i < loops.size(); ++i) {
    asio::co_spawn(loops[i].executor(),
                   waitWithDeadline(condition.event, 1ms, gaveUp, impatientWoken), failOnThrow());
    spawnWaiter(loops[i], condition, waiters);
  }
  const int perKind = static_cast<int>(loops.size());
  ASSERT_TRUE(gaveUp.reaches(perKind, deadline));
  ASSERT_TRUE(waiters.started.reaches(perKind, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(waiters.woken.value(), 0);

  condition.event.set();
  ASSERT_TRUE(waiters.woken.reaches(perKind, deadline));
  ASSERT_TRUE(loops.settle(deadline));
  EXPECT_EQ(impatientWoken.value(), 0);
}

}  // namespace
}  // namespace vantrel::runtime

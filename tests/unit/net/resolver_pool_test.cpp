// The lookup threads, with a resolve function of the test's own that blocks
// each name until the test lets it go: lookups of one name share one query
// and only while it runs, names take the threads in turn, one name's
// waiters never keep another name's lookup from running or from a place,
// and the pool's end completes what runs and drops what waits.

#include "net/resolver_pool.h"
#include "net/resolve.h"
#include "runtime/event_loop.h"
#include "runtime/loop_driver.h"
#include "runtime/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

// Generous: the sanitizer builds on two cores are slow.
constexpr auto kBound = 20s;

// Answers each name with 10.0.0.N, N counting the queries made so far, so
// that waiters of one query get one address and a later query another. A
// name starting with "bad" fails. A held name blocks until released.
class FakeResolver {
 public:
  explicit FakeResolver(std::set<std::string> held = {}) : held_(std::move(held)) {}

  ResolverPool::Resolve function() {
    return [this](const std::string& name) { return resolve(name); };
  }

  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }

  void releaseAll() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }

  // Waits until `running` queries are under way at once.
  bool waitRunning(size_t running) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return running_ == running; });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  size_t mostRunning() {
    std::lock_guard lock(mutex_);
    return mostRunning_;
  }

 private:
  Addresses resolve(const std::string& name) {
    std::unique_lock lock(mutex_);
    calls_.push_back(name);
    const auto n = static_cast<unsigned char>(calls_.size());
    ++running_;
    mostRunning_ = std::max(mostRunning_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.count(name) == 0; });
    --running_;
    changed_.notify_all();
    if (name.rfind("bad", 0) == 0) return Failure::described("lookup " + name + ": no such host");
    return std::vector<asio::ip::address>{asio::ip::address_v4({10, 0, 0, n})};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::vector<std::string> calls_;
  size_t running_ = 0;
  size_t mostRunning_ = 0;
};

// What became of each waiter, by its number: the text of its outcome, or
// dropped without one.
class Outcomes {
 public:
  void complete(int id, const Addresses& outcome) {
    std::lock_guard lock(mutex_);
    done_[id] = outcome ? outcome.value().front().to_string() : describe(outcome.failure());
    changed_.notify_all();
  }

  void drop(int id) {
    std::lock_guard lock(mutex_);
    dropped_.insert(id);
    changed_.notify_all();
  }

  bool waitDone(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return done_.size() >= count; });
  }

  std::optional<std::string> of(int id) {
    std::lock_guard lock(mutex_);
    auto found = done_.find(id);
    if (found == done_.end()) return std::nullopt;
    return found->second;
  }

  size_t done() {
    std::lock_guard lock(mutex_);
    return done_.size();
  }

  bool dropped(int id) {
    std::lock_guard lock(mutex_);
    return dropped_.count(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::string> done_;
  std::set<int> dropped_;
};

class RecordingWaiter final : public ResolverPool::Waiter {
 public:
  RecordingWaiter(int id, Outcomes& outcomes, std::function<void()> onDrop = {})
      : id_(id), outcomes_(outcomes), onDrop_(std::move(onDrop)) {}
  ~RecordingWaiter() override {
    if (completed_) return;
    outcomes_.drop(id_);
    if (onDrop_) onDrop_();
  }

  void complete(const Addresses& outcome) override {
    completed_ = true;
    outcomes_.complete(id_, outcome);
  }

 private:
  int id_;
  Outcomes& outcomes_;
  std::function<void()> onDrop_;
  bool completed_ = false;
};

bool submit(ResolverPool& pool, const std::string& name, int id, Outcomes& outcomes,
            std::function<void()> onDrop = {}) {
  std::unique_ptr<ResolverPool::Waiter> waiter =
      std::make_unique<RecordingWaiter>(id, outcomes, std::move(onDrop));
  const bool taken = pool.submit(name, waiter);
  // A refused waiter is handed back, never completed.
  EXPECT_EQ(waiter == nullptr, taken) << name << " #" << id;
  return taken;
}

// Sharing: waiters of one name that come while its query is held all get
// its one outcome; the first waiter after it ends asks anew.
struct ShareCase {
  std::string name;
  std::vector<std::pair<std::string, int>> waiting;  // name, waiters, while held
  std::vector<std::string> calls;                    // queries made, in order
};

void PrintTo(const ShareCase& c, std::ostream* os) {
  *os << c.name;
}

class LookupShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(LookupShare, WaitersOfOneNameShareOneQueryWhileItRuns) {
  const ShareCase& c = GetParam();
  std::set<std::string> names;
  for (const auto& [name, count] : c.waiting) names.insert(name);
  FakeResolver fake(names);
  ResolverPool pool({.threads = 4, .waitersPerName = 1000, .waiters = 4000}, fake.function());
  Outcomes outcomes;
  std::map<std::string, std::vector<int>> ids;
  int next = 0;
  for (const auto& [name, count] : c.waiting) {
    for (int i = 0; i < count; ++i) {
      ids[name].push_back(next);
      ASSERT_TRUE(submit(pool, name, next++, outcomes));
    }
  }
  ASSERT_TRUE(fake.waitRunning(names.size()));
  fake.releaseAll();
  ASSERT_TRUE(outcomes.waitDone(static_cast<size_t>(next)));
  EXPECT_EQ(fake.calls().size(), names.size());
  for (const auto& [name, mine] : ids) {
    const auto first = outcomes.of(mine.front());
    for (int id : mine) EXPECT_EQ(outcomes.of(id), first) << name << " #" << id;
    if (name.rfind("bad", 0) == 0) {
      EXPECT_EQ(*first, "lookup " + name + ": no such host");
    }
  }
  // After the shared query, the same name is looked up anew.
  const std::string again = c.waiting.front().first;
  ASSERT_TRUE(submit(pool, again, next, outcomes));
  ASSERT_TRUE(outcomes.waitDone(static_cast<size_t>(next + 1)));
  if (again.rfind("bad", 0) != 0) {
    EXPECT_NE(outcomes.of(next), outcomes.of(ids[again].front()));
  }
  auto calls = fake.calls();
  EXPECT_EQ(calls.size(), names.size() + 1);
  calls.pop_back();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupShare,
    ::testing::Values(
        ShareCase{"OneWaiter", {{"a.test", 1}}, {"a.test"}},
        ShareCase{"FiveHundredWaitersOneQuery", {{"a.test", 500}}, {"a.test"}},
        ShareCase{"TwoNamesTwoQueries", {{"a.test", 3}, {"b.test", 300}}, {"a.test", "b.test"}},
        ShareCase{"AFailureGoesToEveryWaiter", {{"bad.test", 50}}, {"bad.test"}},
        ShareCase{"NamesDifferingInCaseAreOwnQueries",
                  {{"a.test", 2}, {"A.test", 2}},
                  {"A.test", "a.test"}}),
    [](const auto& test) { return test.param.name; });

// Fairness: with one thread, names are looked up in the order they came,
// once each, however many waiters each has; the old order, one query per
// waiter, would have run "busy" 200 times before "late" ran at all.
TEST(LookupFairness, NamesTakeTheThreadInTurnWhateverTheirWaiters) {
  FakeResolver fake({"first.test"});
  ResolverPool pool({.threads = 1, .waitersPerName = 1000, .waiters = 4000}, fake.function());
  Outcomes outcomes;
  int next = 0;
  ASSERT_TRUE(submit(pool, "first.test", next++, outcomes));
  ASSERT_TRUE(fake.waitRunning(1));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(submit(pool, "busy.test", next++, outcomes));
  ASSERT_TRUE(submit(pool, "late.test", next++, outcomes));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(submit(pool, "busy.test", next++, outcomes));
  ASSERT_TRUE(submit(pool, "later.test", next++, outcomes));
  fake.release("first.test");
  ASSERT_TRUE(outcomes.waitDone(static_cast<size_t>(next)));
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"first.test", "busy.test", "late.test", "later.test"}));
}

// A name whose query never ends, with a thousand waiters, holds one thread:
// other names are looked up and answered meanwhile, up to the thread bound.
TEST(LookupFairness, AStuckNameHoldsOneThreadAndNoOtherName) {
  FakeResolver fake({"stuck.test", "stuck2.test"});
  ResolverPool pool({.threads = 3, .waitersPerName = 2000, .waiters = 8000}, fake.function());
  Outcomes outcomes;
  int next = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(submit(pool, "stuck.test", next++, outcomes));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(submit(pool, "stuck2.test", next++, outcomes));
  ASSERT_TRUE(fake.waitRunning(2));
  const int quick = next;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(submit(pool, "quick" + std::to_string(i) + ".test", next++, outcomes));
  }
  ASSERT_TRUE(outcomes.waitDone(20));
  for (int id = quick; id < next; ++id) EXPECT_TRUE(outcomes.of(id).has_value()) << id;
  EXPECT_FALSE(outcomes.of(0).has_value());
  EXPECT_EQ(pool.threads(), 3u);
  fake.releaseAll();
  ASSERT_TRUE(outcomes.waitDone(static_cast<size_t>(next)));
}

// The thread bound: distinct names that all block run at most `threads`
// at once; the rest wait for a thread and are answered in the end.
TEST(LookupBounds, DistinctBlockedNamesRunAtMostTheThreadBound) {
  std::set<std::string> names;
  for (int i = 0; i < 12; ++i) names.insert("n" + std::to_string(i) + ".test");
  FakeResolver fake(names);
  ResolverPool pool({.threads = 3, .waitersPerName = 10, .waiters = 100}, fake.function());
  Outcomes outcomes;
  int next = 0;
  for (const auto& name : names) ASSERT_TRUE(submit(pool, name, next++, outcomes));
  ASSERT_TRUE(fake.waitRunning(3));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(fake.calls().size(), 3u);
  fake.releaseAll();
  ASSERT_TRUE(outcomes.waitDone(names.size()));
  EXPECT_EQ(fake.mostRunning(), 3u);
  EXPECT_EQ(fake.calls().size(), names.size());
}

// The bounds on waiters, per name first, then for the process: '+' is a
// lookup of the name that should be taken, '-' one that should be refused,
// all while every name is held.
struct WaitersCase {
  std::string name;
  std::vector<std::pair<std::string, char>> steps;
};

void PrintTo(const WaitersCase& c, std::ostream* os) {
  *os << c.name;
}

class LookupWaiters : public ::testing::TestWithParam<WaitersCase> {};

TEST_P(LookupWaiters, OneNameAtItsBoundRefusesOnlyItself) {
  const WaitersCase& c = GetParam();
  std::set<std::string> names;
  for (const auto& [name, expected] : c.steps) names.insert(name);
  FakeResolver fake(names);
  // Three per name, seven in the process, two threads.
  ResolverPool pool({.threads = 2, .waitersPerName = 3, .waiters = 7}, fake.function());
  Outcomes outcomes;
  int next = 0;
  std::string got, expected;
  for (const auto& [name, want] : c.steps) {
    got += submit(pool, name, next++, outcomes) ? '+' : '-';
    expected += want;
  }
  EXPECT_EQ(got, expected);
  fake.releaseAll();
  const auto taken = static_cast<size_t>(std::count(got.begin(), got.end(), '+'));
  ASSERT_TRUE(outcomes.waitDone(taken));
  // The places are free again once the queries have ended.
  for (const auto& name : names) {
    ASSERT_TRUE(submit(pool, name, next++, outcomes)) << name;
  }
  ASSERT_TRUE(outcomes.waitDone(taken + names.size()));
  EXPECT_EQ(outcomes.done(), taken + names.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupWaiters,
    ::testing::Values(WaitersCase{"PerName",
                                  {{"a", '+'}, {"a", '+'}, {"a", '+'}, {"a", '-'}, {"a", '-'}}},
                      WaitersCase{"AFloodedNameLeavesOthersTheirPlaces",
                                  {{"a", '+'},
                                   {"a", '+'},
                                   {"a", '+'},
                                   {"a", '-'},
                                   {"b", '+'},
                                   {"a", '-'},
                                   {"c", '+'},
                                   {"b", '+'}}},
                      WaitersCase{"TheProcessBoundAfterSeveralNames",
                                  {{"a", '+'},
                                   {"a", '+'},
                                   {"a", '+'},
                                   {"b", '+'},
                                   {"b", '+'},
                                   {"b", '+'},
                                   {"c", '+'},
                                   {"c", '-'},
                                   {"d", '-'}}}),
    [](const auto& test) { return test.param.name; });

// The pool's end: a running query completes its waiters, one that waits
// for a thread is dropped (its waiter's end is what lets the running query
// go here, so the order is the pool's own).
TEST(LookupPoolEnd, RunningQueriesCompleteAndWaitingOnesAreDropped) {
  FakeResolver fake({"running.test"});
  Outcomes outcomes;
  {
    ResolverPool pool({.threads = 1, .waitersPerName = 10, .waiters = 100}, fake.function());
    ASSERT_TRUE(submit(pool, "running.test", 0, outcomes));
    ASSERT_TRUE(fake.waitRunning(1));
    ASSERT_TRUE(submit(pool, "running.test", 1, outcomes));
    ASSERT_TRUE(
        submit(pool, "waiting.test", 2, outcomes, [&fake] { fake.release("running.test"); }));
  }
  EXPECT_TRUE(outcomes.of(0).has_value());
  EXPECT_TRUE(outcomes.of(1).has_value());
  EXPECT_FALSE(outcomes.of(2).has_value());
  EXPECT_TRUE(outcomes.dropped(2));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"running.test"});
}

// Through the callers' own entry point on an event loop: every lookup of a
// shared query resumes with its addresses, and one refused at the bound
// resumes at once with the failure of a lookup that ran out of resources.
struct Resolved {
  std::optional<Result<std::vector<asio::ip::address>>> outcome;
};

asio::awaitable<void> resolveInto(ResolverPool& pool, std::string host, Resolved& out) {
  HostPort name;
  name.text = host;
  name.host = std::move(host);
  out.outcome.emplace(co_await resolveHost(pool, name));
}

struct LoopWithFake {
  FakeResolver fake{{"shared.test"}};
  // Made before the pool, so that it goes last: a lookup thread may still
  // be posting to it when the pool ends.
  runtime::EventLoop loop{0, pool};
  runtime::LoopDriver driver{loop};
  ResolverPool pool{{.threads = 2, .waitersPerName = 3, .waiters = 10}, fake.function()};
};

TEST(ResolveHost, SharedLookupsResumeWithTheirAddressesAndARefusalFailsAtOnce) {
  LoopWithFake io;
  std::vector<Resolved> resolved(4);
  for (auto& out : resolved)
    runtime::spawnTask(io.loop.executor(), resolveInto(io.pool, "shared.test", out));
  ASSERT_TRUE(io.driver.runUntil([&] { return resolved[3].outcome.has_value(); }, kBound));
  ASSERT_FALSE(resolved[3].outcome->ok());
  EXPECT_EQ(describe(resolved[3].outcome->failure()),
            "lookup shared.test: " + describeErrno(EAGAIN));
  EXPECT_FALSE(resolved[0].outcome.has_value());
  io.fake.release("shared.test");
  ASSERT_TRUE(io.driver.runUntil(
      [&] {
        return std::all_of(resolved.begin(), resolved.end(),
                           [](const Resolved& r) { return r.outcome.has_value(); });
      },
      kBound));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(resolved[i].outcome->ok()) << i;
    EXPECT_EQ(resolved[i].outcome->value(),
              std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")});
  }
  EXPECT_EQ(io.fake.calls(), std::vector<std::string>{"shared.test"});
}

}  // namespace
}  // namespace vantrel::net

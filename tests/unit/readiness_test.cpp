// When the service manager hears that the process is ready or stopping.

#include "runtime/readiness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::runtime {
namespace {

// The calls a case can make, as plain values, so that a table row can spell out an order of calls.
// The digit in expect0 to expect2 is the count passed on.
enum class Event { expect0, expect1, expect2, started, failed, armed, shutdown };

// Turns one value into one call on the object under test. Each case returns, so none falls through
// to the next; a new enumerator needs its own case here, or it would do nothing.
void apply(Readiness& readiness, Event event) {
  switch (event) {
    case Event::expect0:
      return readiness.expectForwarders(0);
    case Event::expect1:
      return readiness.expectForwarders(1);
    case Event::expect2:
      return readiness.expectForwarders(2);
    case Event::started:
      return readiness.forwarderStarted();
    case Event::failed:
      return readiness.forwarderFailed();
    case Event::armed:
      return readiness.signalWaitArmed();
    case Event::shutdown:
      return readiness.shutdownBegun();
  }
}

const std::string kStopping = "STOPPING=1\nSTATUS=正在关闭代理服务器";

// A script of calls and the messages it must produce. Positions count from 0, so {3, ...} means
// the message came out during the fourth call.
struct TallyCase {
  std::string name;
  std::vector<Event> events;
  // Each message with the position of the event that sent it.
  std::vector<std::pair<size_t, std::string>> sent;
};

// Plays each script on one thread and checks both the text of the messages and the call that
// triggered them. For {expect2, started, failed, armed} the tally is full after position 2, yet
// the message is due only at 3, when the signal wait is armed.
TEST(Readiness, ReportsReadyOnceEveryForwarderAndTheSignalWaitAreThere) {
  using enum Event;
  const TallyCase cases[] = {
      {"no entries: ready as soon as signals are caught",
       {expect0, armed},
       {{1, "READY=1\nSTATUS=0 个代理已启动"}}},
      {"forwarders report before the signal wait",
       {expect2, started, failed, armed},
       {{3, "READY=1\nSTATUS=1 个代理已启动，1 个启动失败"}}},
      {"the last forwarder's report makes it ready",
       {expect2, armed, started, started},
       {{3, "READY=1\nSTATUS=2 个代理已启动"}}},
      {"every forwarder failed: ready all the same, and the status says so",
       {expect2, armed, failed, failed},
       {{3, "READY=1\nSTATUS=0 个代理已启动，2 个启动失败"}}},
      {"reports that come before the count still count",
       {armed, started, expect1},
       {{2, "READY=1\nSTATUS=1 个代理已启动"}}},
      {"a report beyond the count sends nothing more",
       {expect1, armed, started, failed},
       {{2, "READY=1\nSTATUS=1 个代理已启动"}}},
      {"stopping after ready",
       {expect1, armed, started, shutdown},
       {{2, "READY=1\nSTATUS=1 个代理已启动"}, {3, kStopping}}},
      {"a shutdown before the last report: never ready",
       {expect2, armed, started, shutdown, failed},
       {{3, kStopping}}},
      {"stopping is told once",
       {expect0, armed, shutdown, shutdown},
       {{1, "READY=1\nSTATUS=0 个代理已启动"}, {2, kStopping}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, std::string>> sent;
    // Declared outside the loop because the callback captures it by reference: a message is
    // stamped with the index of the call then running.
    size_t at = 0;
    // The message arrives as a view, so it is stored as a string of its own to be compared after
    // the calls are over.
    Readiness readiness([&](std::string_view message) { sent.emplace_back(at, message); });
    for (; at < c.events.size(); ++at) apply(readiness, c.events[at]);
    // Comparing the whole list also catches a message too many, too few or at the wrong call.
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// Forwarders report from every event loop at once; exactly one of them
// completes the tally.
TEST(Readiness, ManyThreadsReportingGiveOneReadyWithTheirCounts) {
  constexpr int kThreads = 8;
  constexpr int kReportsEach = 500;
  // The callback runs on whichever thread completes the tally, and a faulty second message could
  // come from another at the same time, so the list is locked.
  std::mutex sentMutex;
  std::vector<std::string> sent;
  Readiness readiness([&](std::string_view message) {
    std::lock_guard lock(sentMutex);
    sent.emplace_back(message);
  });
  // The count and the signal wait are in place before any thread starts, which leaves only the
  // reports to decide the moment of readiness.
  readiness.expectForwarders(kThreads * kReportsEach);
  readiness.signalWaitArmed();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&readiness, t] {
      for (int i = 0; i < kReportsEach; ++i) {
        if (t % 2 == 0 && i % 5 == 0)
          readiness.forwarderFailed();
        else
          readiness.forwarderStarted();
      }
    });
  }
  // Joining first makes every report finished and visible, so the list can then be read without
  // the lock.
  for (auto& thread : threads) thread.join();
  // Half the threads fail one report in five: 400 of the 4,000.
  EXPECT_EQ(sent, std::vector<std::string>{"READY=1\nSTATUS=3600 个代理已启动，400 个启动失败"});
}

}  // namespace
}  // namespace vantrel::runtime

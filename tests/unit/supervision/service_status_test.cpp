// When the service manager hears that the process is ready or stopping, and
// what the status says while it runs.

#include "supervision/service_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::supervision {
namespace {

// Feeds ServiceStatus scripted events and reports and compares the messages that reach its send
// callback. Forwarder results, the signal wait and shutdown go in through the event calls,
// report() is called with chosen counts and times, and the callback records what comes out. In the
// table tests the times are offsets added to one clock reading, so no period is waited for. The
// last test instead runs real threads against one object and checks the single message they lead
// to.
enum class Event { expect0, expect1, expect2, started, failed, armed, shutdown };

void apply(ServiceStatus& readiness, Event event) {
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

// One row: the events are applied in order with a report after each. The match with sent is exact,
// so an extra message, or the right one a step early or late, fails the row.
struct TallyCase {
  std::string name;
  std::vector<Event> events;
  // Each message with the position of the event that sent it.
  std::vector<std::pair<size_t, std::string>> sent;
};

TEST(ServiceStatus, ReportsReadyOnceEveryForwarderAndTheSignalWaitAreThere) {
  using enum Event;
  // Positions count from 0. In {expect2, started, failed, armed} the signal wait comes last, at
  // index 3, and only then is everything there, so the ready message is expected at 3 with one
  // started and one failed.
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
    size_t at = 0;
    // `at` is captured by reference, so a message is recorded under the event whose turn it is
    // when the callback runs.
    ServiceStatus readiness([&](std::string_view message, Delivery delivery) {
      // Ready and stopping messages must not be lost, unlike the live statuses of the next test,
      // which may be dropped.
      EXPECT_EQ(delivery, Delivery::wait) << message;
      sent.emplace_back(at, message);
      return true;
    });
    // The status thread reports after every event, as each one wakes it.
    const auto start = ServiceStatus::Clock::now();
    for (; at < c.events.size(); ++at) {
      apply(readiness, c.events[at]);
      // Zero counts right after ready are no change, so these reports add no live status to the
      // row, even though they lie a second apart.
      readiness.report(LiveCounts{}, start + std::chrono::seconds(at));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// Reports that the status thread makes after ready: counts seen at a time.
struct LiveStep {
  // Measured from the report that sends the ready message, not from the step before.
  int atMs;
  LiveCounts counts;
  bool socketFull = false;  // the manager's socket refuses a dropped message
};

struct LiveCase {
  std::string name;
  std::vector<LiveStep> steps;
  // Each status sent, with the index of the step that sent it.
  std::vector<std::pair<size_t, std::string>> sent;
};

TEST(ServiceStatus, LiveStatusFollowsTheCountsAtMostOnceAPeriod) {
  const std::string start = "STATUS=1 个代理已启动，1 个启动失败；";
  // The period is one second. In the third row {1, 0} goes out at 1000, so 1200 and 1900 are too
  // early; 2000 is the first time allowed and carries {3, 5}, while {2, 1} and {3, 4} are never
  // sent.
  const LiveCase cases[] = {
      {"nothing open: nothing more than the start status", {{1000, {}}, {5000, {}}}, {}},
      {"a change goes out, the same counts again do not",
       {{1000, {2, 0}}, {2000, {2, 0}}, {3000, {2, 0}}},
       {{0, start + "2 个 TCP 连接，0 个 UDP 客户端"}}},
      {"changes within a period wait for its end, and only the latest goes",
       {{1000, {1, 0}}, {1200, {2, 1}}, {1900, {3, 4}}, {2000, {3, 5}}},
       {{0, start + "1 个 TCP 连接，0 个 UDP 客户端"},
        {3, start + "3 个 TCP 连接，5 个 UDP 客户端"}}},
      {"counts back at zero are a change",
       {{1000, {1, 1}}, {2500, {0, 0}}},
       {{0, start + "1 个 TCP 连接，1 个 UDP 客户端"},
        {1, start + "0 个 TCP 连接，0 个 UDP 客户端"}}},
      {"the first change waits a period after ready",
       {{999, {1, 0}}, {1000, {1, 0}}},
       {{1, start + "1 个 TCP 连接，0 个 UDP 客户端"}}},
      {"a status the full socket refused goes out on a later report",
       {{1000, {4, 0}, true}, {1100, {4, 0}}},
       {{1, start + "4 个 TCP 连接，0 个 UDP 客户端"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, std::string>> sent;
    size_t at = 0;
    bool full = false;
    ServiceStatus readiness([&](std::string_view message, Delivery delivery) {
      // The ready message is taken but not recorded, so sent holds live statuses only.
      if (message.starts_with("READY=1")) return true;
      EXPECT_EQ(delivery, Delivery::dropWhenFull) << message;
      // A refusal must neither count as sent nor start a new period: the status refused at 1000 is
      // expected at 1100, only 100 ms later.
      if (full) return false;
      sent.emplace_back(at, message);
      return true;
    });
    // One started and one failed complete the tally of two, which gives the text in `start`.
    readiness.expectForwarders(2);
    readiness.forwarderStarted();
    readiness.forwarderFailed();
    readiness.signalWaitArmed();
    const auto ready = ServiceStatus::Clock::now();
    // Sends the ready message, and its time begins the first period: a change at 999 ms is held
    // back, one at 1000 ms is not.
    readiness.report(LiveCounts{}, ready);
    for (; at < c.steps.size(); ++at) {
      full = c.steps[at].socketFull;
      readiness.report(c.steps[at].counts, ready + std::chrono::milliseconds(c.steps[at].atMs));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(ServiceStatus, NoStatusBeforeReadyOrAfterStopping) {
  std::vector<std::string> sent;
  ServiceStatus readiness([&](std::string_view message, Delivery) {
    sent.emplace_back(message);
    return true;
  });
  const auto now = ServiceStatus::Clock::now();
  readiness.expectForwarders(1);
  // The one expected forwarder has not reported yet, so even nonzero counts must send nothing.
  readiness.report(LiveCounts{3, 3}, now + std::chrono::seconds(5));
  readiness.forwarderStarted();
  readiness.signalWaitArmed();
  // No report falls between arming and shutdown. Everything needed for ready was there but had not
  // been told, and after this call it must not be.
  readiness.shutdownBegun();
  readiness.report(LiveCounts{3, 3}, now + std::chrono::seconds(10));
  EXPECT_EQ(sent, std::vector<std::string>{kStopping});
}

// Forwarders report from every event loop at once; exactly one of them
// completes the tally.
TEST(ServiceStatus, ManyThreadsReportingGiveOneReadyWithTheirCounts) {
  constexpr int kThreads = 8;
  constexpr int kReportsEach = 500;
  std::mutex sentMutex;
  std::vector<std::string> sent;
  ServiceStatus readiness([&](std::string_view message, Delivery) {
    std::lock_guard lock(sentMutex);
    sent.emplace_back(message);
    return true;
  });
  // 8 * 500 = 4,000 reports complete the tally. The count and the signal wait are set before any
  // thread starts, so the last report is all that is missing.
  readiness.expectForwarders(kThreads * kReportsEach);
  readiness.signalWaitArmed();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&readiness, t] {
      for (int i = 0; i < kReportsEach; ++i) {
        // Threads 0, 2, 4 and 6 each fail at i = 0, 5, ..., 495, which is 100 times.
        if (t % 2 == 0 && i % 5 == 0)
          readiness.forwarderFailed();
        else
          readiness.forwarderStarted();
      }
    });
  }
  // The status thread reports while they do.
  std::atomic<bool> reporting{true};
  std::thread reporter([&] {
    while (reporting.load()) readiness.report(LiveCounts{}, ServiceStatus::Clock::now());
  });
  for (auto& thread : threads) thread.join();
  reporting.store(false);
  reporter.join();
  // The reporter may have made its last report before the tally was complete, so one more is
  // needed to be sure that ready goes out. Both joins come first, so `sent` can be read below
  // without the mutex.
  readiness.report(LiveCounts{}, ServiceStatus::Clock::now());
  // Half the threads fail one report in five: 400 of the 4,000.
  EXPECT_EQ(sent, std::vector<std::string>{"READY=1\nSTATUS=3600 个代理已启动，400 个启动失败"});
}

}  // namespace
}  // namespace vantrel::supervision

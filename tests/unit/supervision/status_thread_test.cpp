// The thread that tells the service manager: woken by the loops, and on its
// own once a period.

#include "supervision/status_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::supervision {
namespace {

using namespace std::chrono_literals;

struct Ticks {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void tick() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // Whether count reached at least n before the deadline.
  bool reach(int n, std::chrono::seconds deadline = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return count >= n; });
  }
};

TEST(StatusThread, AWakeTicksWithoutWaitingForThePeriod) {
  Ticks ticks;
  // A period no test outlives: every tick here comes from a wake.
  StatusThread thread([&] { ticks.tick(); }, std::chrono::hours(1));
  thread.wake();
  EXPECT_TRUE(ticks.reach(1));
  thread.wake();
  EXPECT_TRUE(ticks.reach(2));
}

TEST(StatusThread, TicksOnItsPeriodWithoutWakes) {
  Ticks ticks;
  StatusThread thread([&] { ticks.tick(); }, 5ms);
  EXPECT_TRUE(ticks.reach(3));
}

TEST(StatusThread, EndsWhenDestroyedEvenWithALongPeriod) {
  Ticks ticks;
  const auto start = std::chrono::steady_clock::now();
  {
    StatusThread thread([&] { ticks.tick(); }, std::chrono::hours(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vantrel::supervision

#pragma once
// The timers of one loop, earliest first. Each timer knows its place in the
// heap, so that cancelling one costs a log of the timers that wait, like
// arming one. Bounded by the timers that wait: each is in it at most once.

#include "runtime/operation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::runtime {

using Clock = std::chrono::steady_clock;

struct TimerEntry {
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
  Clock::time_point when{};
  uint64_t order = 0;  // ties fire in the order they were armed
  size_t place = kNotQueued;
  // Called on the loop once the time has come.
  void (*fire)(TimerEntry* self) = nullptr;
  bool queued() const { return place != kNotQueued; }
};

class TimerHeap {
 public:
  void push(TimerEntry* entry);
  void remove(TimerEntry* entry);
  bool empty() const { return heap_.empty(); }
  TimerEntry* top() const { return heap_.front(); }
  size_t size() const { return heap_.size(); }

 private:
  static bool earlier(const TimerEntry* a, const TimerEntry* b) {
    return a->when < b->when || (a->when == b->when && a->order < b->order);
  }
  void up(size_t i);
  void down(size_t i);
  void put(size_t i, TimerEntry* entry) {
    heap_[i] = entry;
    entry->place = i;
  }

  std::vector<TimerEntry*> heap_;
  uint64_t nextOrder_ = 0;
};

}  // namespace vantrel::runtime

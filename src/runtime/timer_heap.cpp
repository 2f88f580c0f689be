/*
 * Keeps a binary min-heap in a vector, ordered by expiry and then arming order; each move also
 * updates the entry's place, where remove starts.
 */
#include "runtime/timer_heap.h"

#include <utility>

namespace vantrel::runtime {

void TimerHeap::push(TimerEntry* entry) {
  entry->order = nextOrder_++;
  heap_.push_back(entry);
  entry->place = heap_.size() - 1;
  up(entry->place);
}

// The entry must be queued, since its place indexes the heap unchecked.
void TimerHeap::remove(TimerEntry* entry) {
  const size_t i = entry->place;
  entry->place = TimerEntry::kNotQueued;
  TimerEntry* last = heap_.back();
  heap_.pop_back();
  if (last == entry) return;
  put(i, last);
  // The last entry may come from another branch, so it can belong above or below i; at most one
  // call moves it.
  up(i);
  down(last->place);
}

void TimerHeap::up(size_t i) {
  TimerEntry* entry = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!earlier(entry, heap_[parent])) break;
    put(i, heap_[parent]);
    i = parent;
  }
  put(i, entry);
}

void TimerHeap::down(size_t i) {
  TimerEntry* entry = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], entry)) break;
    put(i, heap_[child]);
    i = child;
  }
  put(i, entry);
}

}  // namespace vantrel::runtime

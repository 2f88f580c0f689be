#include "supervision/live_counts.h"

namespace vantrel::supervision {

size_t SlottedCount::total() const {
  // A relay ends on the loop it was counted on, so no slot goes below zero.
  int64_t sum = 0;
  for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<size_t>(sum) : 0;
}

SlottedCount& openRelays() {
  static SlottedCount count;
  return count;
}

}  // namespace vantrel::supervision

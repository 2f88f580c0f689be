/*
 * Counts units of work and, on an idle call, trims the heap once enough of them are followed by a
 * pause.
 */
#include "runtime/heap_trim.h"

#include <malloc.h>

#include <utility>

namespace vantrel::runtime {

HeapTrimAfterBurst::HeapTrimAfterBurst(size_t burst, Clock::duration quiet,
                                       std::function<void()> trim)
    : burst_(burst), quiet_(quiet), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
}

void HeapTrimAfterBurst::onIdle(Clock::time_point now) {
  if (sinceTrim_ < burst_ || now - lastWork_ < quiet_) return;
  // Restarts the count, so later idle calls return early until another full burst.
  sinceTrim_ = 0;
  trim_();
}

}  // namespace vantrel::runtime

#include "sys/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace vantrel::sys {

namespace {

// A trim walks every arena of the heap, each under its lock, which takes
// milliseconds on a large heap: on a thread of its own, the loop that asked
// goes on receiving meanwhile. One trim at a time: a trim asked for while
// one runs would find little more to give back, and is skipped, so there
// is never more than one such thread.
std::atomic<bool> trimming{false};

void trimAside() {
  if (trimming.exchange(true)) return;
  try {
    std::thread([] {
      ::malloc_trim(0);
      trimming.store(false);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (out of memory or of threads): the memory stays
    // with the allocator, as it would without the trim.
    trimming.store(false);
  }
}

}  // namespace

HeapTrimAfterBurst::HeapTrimAfterBurst(size_t burst, Clock::duration quiet,
                                       std::function<void()> trim)
    : burst_(burst), quiet_(quiet), trim_(std::move(trim)) {
  if (!trim_) trim_ = trimAside;
}

void HeapTrimAfterBurst::onIdle(Clock::time_point now) {
  if (sinceTrim_ < burst_ || now - lastWork_ < quiet_) return;
  sinceTrim_ = 0;
  trim_();
}

}  // namespace vantrel::sys

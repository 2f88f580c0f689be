#include "runtime/event_loops.h"

#include <sched.h>

namespace vantrel::runtime {

EventLoops::EventLoops(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
  // The threads live as long as the process, which ends by _exit while they
  // still run, so they are never joined.
  for (auto& loop : loops_) threads_.emplace_back([ctx = loop.get()] { ctx->run(); }).detach();
}

asio::io_context& EventLoops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

EventLoops& eventLoops() {
  static EventLoops* loops = new EventLoops(usableCores());  // never destroyed: see above
  return *loops;
}

}  // namespace vantrel::runtime

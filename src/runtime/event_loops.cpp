#include "runtime/event_loops.h"

#include <sched.h>
#include <asio/steady_timer.hpp>

#include <system_error>

namespace vantrel::runtime {

namespace {

thread_local std::optional<LoopPosition> t_position;

// A loop opens descriptors of its own (its epoll set, its wake-up and its
// timer descriptor) when its first I/O object is made. Made here, at the
// start: made later, by the first connection accepted onto the loop, they
// would be missing just when the process has run out of descriptors, and
// Asio throws from inside the accept. False when they cannot be opened.
bool openDescriptors(asio::io_context& loop) {
  try {
    asio::steady_timer first(loop);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

EventLoops::EventLoops(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<asio::io_context>(1);
    // Under an open-file limit too low for a loop per core, fewer loops;
    // the first one is made in any case.
    if (!openDescriptors(*loop) && !loops_.empty()) break;
    loops_.push_back(std::move(loop));
    guards_.emplace_back(loops_.back()->get_executor());
  }
  // The threads live as long as the process, which ends by _exit while they
  // still run, so they are never joined.
  for (size_t i = 0; i < loops_.size(); ++i) {
    const LoopPosition position{i, loops_.size()};
    threads_
        .emplace_back([ctx = loops_[i].get(), position] {
          t_position = position;
          ctx->run();
        })
        .detach();
  }
}

asio::io_context& EventLoops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

std::optional<LoopPosition> currentLoopPosition() {
  return t_position;
}

asio::io_context& EventLoops::nextBesides(const asio::execution_context& busy) {
  asio::io_context& loop = next();
  if (&loop != &busy || loops_.size() < 2) return loop;
  return next();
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

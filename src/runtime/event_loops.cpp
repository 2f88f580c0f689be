#include "runtime/event_loops.h"

#include <sched.h>
#include <asio/steady_timer.hpp>

#include <system_error>

namespace vantrel::runtime {

namespace {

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
    auto loop = std::make_unique<EventLoop>(i, resolver_);
    // Under an open-file limit too low for a loop per core, fewer loops;
    // the first one is made in any case.
    if (!openDescriptors(loop->context()) && !loops_.empty()) break;
    loops_.push_back(std::move(loop));
    guards_.emplace_back(loops_.back()->executor());
  }
  // Each loop connects from a slice of the ports of its own, once it is
  // known how many loops share the range.
  const auto whole = net::systemPortRange();
  for (auto& loop : loops_)
    loop->setPorts(
        net::LocalPorts(whole ? net::sliceOf(*whole, loop->index(), loops_.size()) : std::nullopt));
}

EventLoops::~EventLoops() {
  guards_.clear();
  for (auto& loop : loops_) loop->context().stop();
  for (auto& thread : threads_) thread.join();
}

void EventLoops::start() {
  for (auto& loop : loops_) threads_.emplace_back([context = &loop->context()] { context->run(); });
}

EventLoop& EventLoops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

EventLoop& EventLoops::nextBesides(const EventLoop& busy) {
  EventLoop& loop = next();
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

}  // namespace vantrel::runtime

#include "runtime/event_loops.h"

#include "sys/exit_signals.h"

#include <pthread.h>
#include <sched.h>

#include <csignal>

namespace vantrel::runtime {

EventLoops::EventLoops(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<EventLoop>(i, resolver_);
    // Under an open-file limit too low for a loop per core, fewer loops;
    // the first one is kept in any case, and fails its sockets' waits.
    if (!loop->opened() && !loops_.empty()) break;
    loops_.push_back(std::move(loop));
  }
  slicePorts();
}

// Each loop connects from a slice of the ports of its own, once it is
// known how many loops share the range.
void EventLoops::slicePorts() {
  const auto whole = net::systemPortRange();
  for (auto& loop : loops_)
    loop->setPorts(
        net::LocalPorts(whole ? net::sliceOf(*whole, loop->index(), loops_.size()) : std::nullopt));
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
}

std::error_code EventLoops::start() {
  // The loops' threads, and every thread they start (lookups, UDP
  // receivers, the heap trim), never take SIGINT or SIGTERM.
  const sys::ExitSignalsBlocked blocked;
  for (auto& loop : loops_) {
    try {
      threads_.emplace_back([loop = loop.get()] { loop->run(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) return e.code();
      break;
    }
  }
  if (threads_.size() < loops_.size()) {
    // Nothing has used the loops yet: those without a thread go.
    loops_.resize(threads_.size());
    slicePorts();
  }
  return {};
}

EventLoop& EventLoops::next() {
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

}  // namespace vantrel::runtime

#pragma once
// The process's event loops, one per usable core, each run by a thread of
// its own, and the resolver pool they share.

#include "net/resolver_pool.h"
#include "runtime/event_loop.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::runtime {

class EventLoops {
 public:
  // Makes up to count loops (at least one) without running them.
  explicit EventLoops(size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops and joins the loops that run (for tests; the process never
  // destroys its loops, see start()).
  ~EventLoops();

  // Starts a thread for each loop. The process ends by _exit while they
  // still run; threads started here are joined only by the destructor.
  // Where the system gives fewer threads (a limit on the process's tasks),
  // the loops without one go, and those that run share the work; the
  // failure only when not one could be started.
  std::error_code start();

  size_t size() const { return loops_.size(); }
  EventLoop& at(size_t i) { return *loops_[i]; }
  // The loops in turn, to spread connections and forwarders over the cores.
  EventLoop& next();

  net::ResolverPool& resolver() { return resolver_; }

 private:
  void slicePorts();

  std::vector<std::unique_ptr<EventLoop>> loops_;
  // After the loops, so that it goes first: its threads post to the loops.
  net::ResolverPool resolver_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// The cores this process may run on.
size_t usableCores();

}  // namespace vantrel::runtime

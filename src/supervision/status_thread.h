#pragma once
// The thread that talks to the service manager, so that no event loop ever
// waits for it: loops and the main task only count and wake it.

#include "sys/unique_fd.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vantrel::supervision {

class StatusThread {
 public:
  using Tick = std::function<void()>;
  // Runs tick on the thread after every wake and at least once a period.
  StatusThread(Tick tick, std::chrono::milliseconds period);
  // Stops and joins the thread (the process itself ends by _exit while it
  // runs).
  ~StatusThread();
  StatusThread(const StatusThread&) = delete;
  StatusThread& operator=(const StatusThread&) = delete;

  // From any thread; never blocks. Wakes that come together give one tick.
  void wake() const;

 private:
  std::thread startThread();
  void run();

  Tick tick_;
  std::chrono::milliseconds period_;
  sys::UniqueFd wakeFd_;  // an eventfd: a write never blocks, a read resets it
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantrel::supervision

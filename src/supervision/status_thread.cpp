#include "supervision/status_thread.h"

#include "sys/exit_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantrel::supervision {

StatusThread::StatusThread(Tick tick, std::chrono::milliseconds period)
    : tick_(std::move(tick)),
      period_(period),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_(startThread()) {}

// Made on the main thread before its signal wait: without the block, a
// SIGTERM sent in between could be handed to this thread and lost.
std::thread StatusThread::startThread() {
  const sys::ExitSignalsBlocked blocked;
  return std::thread([this] { run(); });
}

StatusThread::~StatusThread() {
  stop_.store(true, std::memory_order_relaxed);
  wake();
  thread_.join();
}

void StatusThread::wake() const {
  const uint64_t one = 1;
  const int saved = errno;
  // Fails only when the counter is near 2^64, and then a wake is pending.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
  errno = saved;
}

void StatusThread::run() {
  while (!stop_.load(std::memory_order_relaxed)) {
    pollfd wait{wakeFd_.get(), POLLIN, 0};
    // Without an eventfd (out of descriptors at start) it still ticks on
    // its period.
    const int ready = ::poll(&wait, wakeFd_.valid() ? 1 : 0, static_cast<int>(period_.count()));
    if (ready > 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
    }
    if (stop_.load(std::memory_order_relaxed)) break;
    tick_();
  }
}

}  // namespace vantrel::supervision

#pragma once
// The deadline of one direction of a socket, and the operations it
// governs. A deadline is an absolute point in time and a setting of the
// direction, not of one call: the latest setting wins for every operation
// pending there. The timer runs only while something is pending and a
// deadline is set; it is armed for the earliest deadline it has been asked
// for, and when it fires for a deadline that has since moved later it is
// armed again. Bound to its loop.

#include "runtime/event_loop.h"
#include "runtime/timer.h"

#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vantrel::udp {

using Clock = std::chrono::steady_clock;

// No deadline: operations wait as long as it takes.
inline constexpr Clock::time_point noDeadline = Clock::time_point::max();

// An operation waiting in its direction. The deadline ends the wait through
// the operation's own signal; the operation then finds passed() true.
struct PendingOp {
  asio::cancellation_signal signal;
  PendingOp* prev = nullptr;
  PendingOp* next = nullptr;
};

class DeadlineSide {
 public:
  explicit DeadlineSide(runtime::EventLoop& loop) : timer_(loop) {}
  DeadlineSide(const DeadlineSide&) = delete;
  DeadlineSide& operator=(const DeadlineSide&) = delete;

  bool passed() const { return deadline_ != noDeadline && Clock::now() >= deadline_; }

  // Ends every pending operation at once when the deadline has passed;
  // otherwise the pending ones wait for it.
  void set(Clock::time_point deadline);
  // An operation starts waiting, or stops; it must stop before it goes.
  // owner holds the side: a timer that has fired may still run its
  // handler after the owner went, and then finds it gone.
  void enter(PendingOp* op, std::weak_ptr<void> owner);
  void leave(PendingOp* op);
  // The socket closed: its operations end by the close, and the timer
  // waits for nothing.
  void stop() { timer_.cancel(); }

 private:
  void armIfNeeded();
  void onTimer(uint64_t generation);
  void cancelPending();

  Clock::time_point deadline_ = noDeadline;
  runtime::Timer timer_;
  std::optional<Clock::time_point> armedFor_;  // while the timer waits
  uint64_t generation_ = 0;                    // tells a stale firing from the current one
  PendingOp* head_ = nullptr;
  std::weak_ptr<void> owner_;
};

}  // namespace vantrel::udp

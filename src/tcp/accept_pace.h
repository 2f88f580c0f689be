#pragma once
// How fast a listener takes connections. Each accept also registers the new
// connection with the loop that will relay it and wakes that loop; at tens
// of thousands of connections a second this alone keeps the accepting loop
// busy, and the relays it would also run there wait behind the accepts.

#include <chrono>

namespace vantrel::tcp {

class AcceptPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(100);
  // 1,000 accepts a second.
  static constexpr unsigned kBusyAccepts = 100;

  // Counts one accept at now; true while accepting is busy: this window has
  // reached kBusyAccepts, or the window just before it did.
  bool busyAfterAccept(Clock::time_point now);

 private:
  Clock::time_point windowStart_{};
  unsigned count_ = 0;
  bool lastWindowBusy_ = false;
};

}  // namespace vantrel::tcp

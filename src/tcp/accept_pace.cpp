#include "tcp/accept_pace.h"

namespace vantrel::tcp {

bool AcceptPace::busyAfterAccept(Clock::time_point now) {
  const auto since = now - windowStart_;
  if (since >= kWindow) {
    // A window with no accept at all in between breaks the run.
    lastWindowBusy_ = since < 2 * kWindow && count_ >= kBusyAccepts;
    windowStart_ = now;
    count_ = 0;
  }
  ++count_;
  return lastWindowBusy_ || count_ >= kBusyAccepts;
}

}  // namespace vantrel::tcp

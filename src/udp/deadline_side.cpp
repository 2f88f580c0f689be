#include "udp/deadline_side.h"

#include <utility>

namespace vantrel::udp {

namespace {

// Deadlines fire on a grid of this step, up to a step late: the time-outs
// of many clients that came within a few milliseconds of each other then
// take one wake-up of their loop, not one each.
constexpr Clock::duration kTimerGrid = std::chrono::milliseconds(8);

Clock::time_point onTheGrid(Clock::time_point deadline) {
  const auto since = deadline.time_since_epoch();
  const auto steps = (since + kTimerGrid - Clock::duration(1)) / kTimerGrid;
  return Clock::time_point(steps * kTimerGrid);
}

}  // namespace

void DeadlineSide::set(Clock::time_point deadline) {
  deadline_ = deadline;
  if (head_ == nullptr) return;  // the next operation looks at it when it starts
  if (passed()) {
    cancelPending();
    return;
  }
  armIfNeeded();
}

void DeadlineSide::enter(PendingOp* op, std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  op->next = head_;
  if (head_ != nullptr) head_->prev = op;
  head_ = op;
  armIfNeeded();
}

void DeadlineSide::leave(PendingOp* op) {
  if (op->prev != nullptr) op->prev->next = op->next;
  if (op->next != nullptr) op->next->prev = op->prev;
  if (head_ == op) head_ = op->next;
  op->prev = op->next = nullptr;
}

void DeadlineSide::armIfNeeded() {
  if (head_ == nullptr || deadline_ == noDeadline) return;
  if (armedFor_ && *armedFor_ <= deadline_) return;  // fires early and re-arms
  armedFor_ = deadline_;
  const uint64_t generation = ++generation_;
  timer_.expires_at(onTheGrid(deadline_));
  // A timer cancelled, moved or gone ends its wait with a failure; one that
  // fired in the turn its owner went finds the owner gone.
  timer_.async_wait([this, generation, owner = owner_](std::error_code ec) {
    if (ec) return;
    if (const auto alive = owner.lock()) onTimer(generation);
  });
}

void DeadlineSide::onTimer(uint64_t generation) {
  if (generation != generation_) return;
  armedFor_.reset();
  if (passed())
    cancelPending();
  else
    armIfNeeded();
}

// Each emit only posts the end of that wait, so the list stays as it is
// while it is walked.
void DeadlineSide::cancelPending() {
  for (PendingOp* op = head_; op != nullptr; op = op->next)
    op->signal.emit(asio::cancellation_type::all);
}

}  // namespace vantrel::udp

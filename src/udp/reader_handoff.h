#pragma once
// How a client's exchanges pass to its reader. The senders (the receive
// threads, and the home loop for a datagram that waited for room) tell it
// of each datagram that went out; the reader, on the home loop, answers
// them oldest first and, with none left, sleeps until the next send wakes
// it. Under load the reader is awake and no send costs a wake-up of the
// home loop.
//
// The memory order, for every operation below:
// - A sender notes the time of its send, then raises the count with a
//   release. The reader reads the count with an acquire and the time after
//   it, so it sees the time of every send it counts, or a later one: it
//   never waits for an exchange under an earlier deadline than the
//   exchange's own.
// - Sleeping and sending meet as in Dekker's algorithm: a sender raises
//   the count and then takes the sleep flag; the reader sets the flag and
//   then looks at the count. All four are sequentially consistent, so in
//   their one order either the reader's look follows the raise (it sees the
//   exchange and stays awake) or the sender's take follows the flag (it
//   finds the reader asleep and nudges it). Both may happen: the spare
//   nudge ends the reader's next sleep at once, and the reader looks again.
// - Only the reader lowers the count, so its own reads need nothing more
//   than the order of its thread; the senders read it for a bound only.

#include "udp/deadline_side.h"
#include "udp/exchange.h"

#include <atomic>
#include <cstdint>

namespace vantrel::udp {

class ReaderHandoff {
 public:
  // What runs between the two halves of sent() and tryPark(): nothing, but
  // where a test puts the other side's operation.
  struct Nothing {
    void operator()() const {}
  };

  // For the senders, on any thread.

  // The client has bound exchanges waiting for their replies: the next
  // datagram is refused. Senders racing here may pass the bound by one
  // each: it guards a count, not memory.
  bool full(uint32_t bound) const { return awaiting_.load(std::memory_order_relaxed) >= bound; }

  // One more exchange's datagram went out at now: from here on the reader
  // answers it. True when the reader sleeps, and then this sender alone is
  // to nudge it.
  template <typename Between = Nothing>
  bool sent(Clock::time_point now, Between between = {}) {
    lastSent_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    awaiting_.fetch_add(1, std::memory_order_seq_cst);
    between();
    return parked_.exchange(false, std::memory_order_seq_cst);
  }

  // For the reader, on the home loop.

  // True for the one caller that starts the reader. It publishes nothing:
  // the reader's task reaches its loop through the loop's posted queue.
  bool start() {
    return !started_.load(std::memory_order_relaxed) &&
           !started_.exchange(true, std::memory_order_relaxed);
  }

  // Exchanges whose datagram is out and whose reply is still to come.
  uint32_t awaiting() const { return awaiting_.load(std::memory_order_acquire); }

  // When the reader gives up on the exchanges it counted last: the last
  // send's time plus an exchange's deadline. A later send moves it. Before
  // any send it has long passed.
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(lastSent_.load(std::memory_order_relaxed))) +
           kExchangeDeadline;
  }

  // The exchanges that have waited too long at now: every one awaiting
  // once the deadline has passed, else none. The count is read before the
  // deadline, so an exchange sent just now is never among them.
  uint32_t overdue(Clock::time_point now) const {
    const uint32_t n = awaiting();
    return now >= deadline() ? n : 0;
  }

  // The reader has nothing to do. True when it may sleep until a sender
  // nudges it; false when an exchange came meanwhile, and it goes on.
  template <typename Between = Nothing>
  bool tryPark(Between between = {}) {
    parked_.store(true, std::memory_order_seq_cst);
    between();
    if (awaiting_.load(std::memory_order_seq_cst) == 0) return true;
    parked_.store(false, std::memory_order_relaxed);
    return false;
  }

  // The oldest n awaiting exchanges have their outcome.
  void ended(uint32_t n) { awaiting_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> awaiting_{0};
  std::atomic<Clock::rep> lastSent_{0};  // steady clock, in its ticks
  std::atomic<bool> parked_{false};
  std::atomic<bool> started_{false};
};

}  // namespace vantrel::udp

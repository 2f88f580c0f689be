#pragma once
// What a client's reader does next, from what it knows each time round its
// loop: the decision alone, apart from the waits and reads that carry it
// out (udp/relay_replies.cpp).

namespace vantrel::udp {

enum class ReaderStep {
  endAll,          // the socket closed: every awaiting exchange ends, and the reader
  waitForConsole,  // a kept refusal is due, but its line finds no room yet
  endRefused,      // the kept refusal is the oldest awaiting exchange's outcome
  park,            // nothing awaits and the last deadline passed: sleep until a send
  watch,           // nothing awaits, but lately something did: wait for an arrival
  firstArrival,    // the first datagram has only just gone out: a read would find nothing
  receive,         // read the oldest awaiting exchange's reply and send it on
};

// What the reader knows at no cost: its own state, and the socket's.
struct ReaderKnows {
  bool open = true;          // the client's socket
  bool refusalKept = false;  // a failure the socket reported while nothing awaited
  bool awaiting = false;     // exchanges wait for their replies
  bool fresh = false;        // nothing read from the socket yet
};

// The two facts that cost something to learn are asked only when the step
// depends on them: deadlinePassed() (a read of the clock) when nothing
// awaits, consoleRoom() (the console's lock, which every loop's lines
// take) when a kept refusal is due. A refusal waits for an exchange to own
// it, and an open socket's refusal is never printed while the console is
// full; a closed socket's lines are the shutdown's and wait for nothing.
template <typename DeadlinePassed, typename ConsoleRoom>
ReaderStep nextStep(const ReaderKnows& knows, DeadlinePassed&& deadlinePassed,
                    ConsoleRoom&& consoleRoom) {
  if (!knows.open) return ReaderStep::endAll;
  if (knows.refusalKept && knows.awaiting)
    return consoleRoom() ? ReaderStep::endRefused : ReaderStep::waitForConsole;
  if (!knows.awaiting) return deadlinePassed() ? ReaderStep::park : ReaderStep::watch;
  return knows.fresh ? ReaderStep::firstArrival : ReaderStep::receive;
}

}  // namespace vantrel::udp

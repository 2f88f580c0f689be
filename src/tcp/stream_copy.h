#pragma once
// The non-blocking steps of one direction of a relay. The copier moves what
// can be moved now, up to a budget, and says why it stopped; its caller
// waits for the readiness it names, or for its next turn of the loop, and
// calls again.
//
// Bytes move one of two ways. A read that fits the loop's copy buffer is a
// small message: one recv into that buffer and one send at once, two system
// calls and no pipe. A read that fills the buffer is most likely a bulk
// transfer: the direction then splices through a pipe, without copying the
// bytes into the process, until its source next runs dry.

#include "sys/pipe_pool.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vantrel::tcp {

class StreamCopier {
 public:
  enum class Stop { needRead, needWrite, budgetSpent, endOfStream, readFailed, writeFailed };

  // What one call moves before it gives the loop back (budgetSpent), or a
  // little more: the write that crosses it is finished, so a spliced
  // transfer moves one pipe (sys::PipePool::kPipeCapacity) a call. A sender
  // that keeps the source full then delays the other work of its loop by
  // one budget, not by its whole transfer: with eight full senders on one
  // core, a ping-pong beside them took 0.26 ms (p50) a round trip at
  // 64 KiB, 0.54 ms at 256 KiB and 68 ms without a budget; the cost is one
  // look for ready I/O (epoll_wait with no timeout) per call.
  static constexpr size_t kTurnBudget = 64 * 1024;

  // Moves bytes from in to out (both non-blocking sockets) as they arrive;
  // every byte read is written on, in order, before more is read. pipes and
  // copyBuffer belong to the loop the copier runs on and are the same on
  // every call; copyBuffer is used only within a call. With no pipe to be
  // had (every descriptor taken) a bulk transfer is copied too.
  Stop run(int in, int out, sys::PipePool& pipes, std::span<std::byte> copyBuffer,
           size_t budget = kTurnBudget);

  // The errno of a failed stop.
  int error() const { return error_; }
  // After needRead: the source may still hold bytes. A splice that moved
  // little may have stopped at the pipe's slots rather than at an empty
  // source, and no new event comes for bytes already there.
  bool readMayFindMore() const { return mayFindMore_; }

  // Whether the direction holds a pipe or a buffer of its own; an idle one
  // holds neither.
  bool holdsPipe() const { return pipe_.held(); }
  bool holdsBuffer() const { return pending_ != nullptr; }

 private:
  // How the source is read now, and what the last read said of it.
  enum class Reading : uint8_t {
    copying,   // into the loop's copy buffer, and sent on from there
    splicing,  // through a pipe: the last read filled what it asked for
    // The last read got less than it asked for, so the source is taken for
    // empty: once what it read is written the call waits for the source.
    drainedAfterCopy,
    drainedAfterSplice,  // the same, and it may not be (readMayFindMore())
  };

  // What one step leaves to run(): nothing to go on with the next step, or
  // why the call ends.
  using Outcome = std::optional<Stop>;
  struct Turn;

  // The steps of one call, in the order run() tries them: what was read
  // before goes first, and the source is read only once nothing is held.
  Outcome writePiped(Turn& turn);
  Outcome writeKept(Turn& turn);
  Stop awaitSource(sys::PipePool& pipes);
  Outcome spliceIn(Turn& turn);
  Outcome copyIn(Turn& turn);
  Outcome sendCopied(Turn& turn, size_t length);
  // A write that moved nothing: try again, wait for room, or fail.
  Outcome writeStalled(ssize_t result, sys::PipePool& pipes);

  Stop fail(Stop stop, int error, sys::PipePool& pipes);
  // Keeps bytes that were read but could not be sent yet.
  void keep(std::span<const std::byte> bytes);

  struct Pending;
  struct PendingDeleter {
    void operator()(Pending* pending) const;
  };

  // Kept small: an idle relay holds two copiers.
  sys::PipeLease pipe_;
  uint32_t inPipe_ = 0;  // bytes in the pipe, not yet written
  Reading reading_ = Reading::copying;
  bool mayFindMore_ = false;  // see readMayFindMore()
  int error_ = 0;
  std::unique_ptr<Pending, PendingDeleter> pending_;  // unsent bytes of a copy
};

}  // namespace vantrel::tcp

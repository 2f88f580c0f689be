#pragma once
// The non-blocking steps of one direction of a relay. The copier moves what
// can be moved now, up to a budget, and says why it stopped; its caller
// waits for the readiness it names, or for its next turn of the loop, and
// calls again.

#include "sys/pipe_pool.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantrel::tcp {

class StreamCopier {
 public:
  enum class Stop { needRead, needWrite, budgetSpent, endOfStream, readFailed, writeFailed };

  // What one call moves at most before it gives the loop back (budgetSpent):
  // a sender that keeps the source full then delays the other work of its
  // loop by one budget, not by its whole transfer. One pipe's worth: with
  // eight full senders on one core, a ping-pong beside them took 0.26 ms
  // (p50) a round trip at 64 KiB, 0.54 ms at 256 KiB and 68 ms without a
  // budget; the cost is one look for ready I/O (epoll_wait with no
  // timeout) per 64 KiB moved.
  static constexpr size_t kTurnBudget = 64 * 1024;

  // Moves bytes from in to out (both non-blocking sockets) in the kernel,
  // through a pipe from pipes, as they arrive; every byte read is written
  // on, in order, before more is read. With no pipe to be had (every
  // descriptor taken) it copies through a small buffer of its own instead.
  // pipes is the pool of the loop the copier runs on, the same every call.
  Stop run(int in, int out, sys::PipePool& pipes, size_t budget = kTurnBudget);

  // The errno of a failed stop.
  int error() const { return error_; }

 private:
  Stop fail(Stop stop, int error, sys::PipePool& pipes);

  struct Bounce;
  struct BounceDeleter {
    void operator()(Bounce* bounce) const;
  };

  // Kept small: an idle relay holds two copiers.
  sys::PipeLease pipe_;
  uint32_t inPipe_ = 0;         // bytes in the pipe, not yet written
  bool sourceDrained_ = false;  // the last read got less than it asked for
  int error_ = 0;
  std::unique_ptr<Bounce, BounceDeleter> bounce_;
};

}  // namespace vantrel::tcp

#pragma once
// The non-blocking steps of one direction of a relay. The copier moves what
// can be moved now and says why it stopped; its caller waits for the
// readiness it names and calls again.

#include "tcp/pipe_pool.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantrel::tcp {

class StreamCopier {
 public:
  enum class Stop { needRead, needWrite, endOfStream, readFailed, writeFailed };

  // Moves bytes from in to out (both non-blocking sockets) in the kernel,
  // through a pipe, as they arrive; every byte read is written on, in
  // order, before more is read. With no pipe to be had (every descriptor
  // taken) it copies through a small buffer of its own instead.
  Stop run(int in, int out);

  // The errno of a failed stop.
  int error() const { return error_; }

 private:
  Stop fail(Stop stop, int error);

  struct Bounce;
  struct BounceDeleter {
    void operator()(Bounce* bounce) const;
  };

  // Kept small: an idle relay holds two copiers.
  PipeLease pipe_;
  uint32_t inPipe_ = 0;  // bytes in the pipe, not yet written
  bool sourceDrained_ = false;  // the last read got less than it asked for
  int error_ = 0;
  std::unique_ptr<Bounce, BounceDeleter> bounce_;
};

}  // namespace vantrel::tcp

#pragma once
// The non-blocking steps of one direction of a relay. The copier moves what
// can be moved now and says why it stopped; its caller waits for the
// readiness it names and calls again.

#include "tcp/pipe_pool.h"

#include <cstddef>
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

  PipeLease pipe_;
  size_t inPipe_ = 0;  // bytes in the pipe, not yet written
  std::unique_ptr<char[]> bounce_;
  size_t bounceStart_ = 0, bounceEnd_ = 0;
  bool sourceDrained_ = false;  // the last read got less than it asked for
  int error_ = 0;
};

}  // namespace vantrel::tcp

#pragma once
// Pipes for splice(2), kept per event-loop thread. A relay holds one only
// while bytes are in flight, so an idle relay holds just its two sockets;
// a pipe that may still hold bytes is closed, never returned.

#include "sys/unique_fd.h"

#include <optional>
#include <vector>

namespace vantrel::tcp {

struct Pipe {
  sys::UniqueFd readEnd;
  sys::UniqueFd writeEnd;
};

class PipePool {
 public:
  // The pool of the calling thread.
  static PipePool& local();

  // A spare pipe, or a new one; nullopt when none can be made (the errno
  // of pipe2 is left in errno).
  std::optional<Pipe> acquire();
  // Only for a pipe known to be empty.
  void release(Pipe pipe);

  size_t spare() const { return spare_.size(); }

 private:
  // Few: pipes count against the per-user pipe quota of the kernel.
  static constexpr size_t kMaxSpare = 16;
  std::vector<Pipe> spare_;
};

// Holds a pipe from the pool while bytes pass through it.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { discard(); }

  bool acquire();
  bool held() const { return pipe_.has_value(); }
  int readEnd() const { return pipe_->readEnd.get(); }
  int writeEnd() const { return pipe_->writeEnd.get(); }
  // Back to the pool: the pipe is empty.
  void release();
  // Closed: the pipe may hold bytes that belong to nobody now.
  void discard() { pipe_.reset(); }

 private:
  std::optional<Pipe> pipe_;
};

}  // namespace vantrel::tcp
